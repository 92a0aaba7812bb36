// Copies of a program installed the way a hardened client is, and a library of the
// kind an attacker would preload, for the tests that run that client as an
// unprivileged user (nobody).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "base/testing/temp_tree.h"

namespace vek::platform::testing {

// The client executables' own group: nobody's primary group is another, so a
// set-group-id start changes the effective group, which is what secure execution
// keys on.
inline constexpr gid_t clientGroup = 4242;

class HardenedCopies {
 public:
  // Precondition: running as root. The tree is under /run, whose folders are
  // root's and closed to others all the way up, as a library's must be.
  explicit HardenedCopies(std::filesystem::path program);

  [[nodiscard]] const base::testing::TempTree& tree() const { return tree_; }
  // A copy of the program at `relative` in the tree, root's, in the client group,
  // with `mode`; empty when it cannot be made so.
  [[nodiscard]] std::string install(const std::string& relative, mode_t mode) const;

  // bin/client, set-group-id as installed; bin/plain, the same bytes without the
  // bit; empty when they cannot be made so.
  std::string hardened;
  std::string plain;
  // home/libinject.so, in nobody's own folder.
  std::string inject;

 private:
  std::filesystem::path program_;
  base::testing::TempTree tree_{"/run"};
};

}  // namespace vek::platform::testing

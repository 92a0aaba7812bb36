// TempTree: a private folder of real files for tests of the root-owned-file rules,
// removed with everything in it when the test ends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/testing/temp_folder.h"

namespace vek::base::testing {

class TempTree {
 public:
  // In `parent`, or in the system's temporary folder when `parent` is empty. Under
  // /run every folder up to "/" is root's and closed to others, as the folders of
  // a library or a hardened executable must be; the temporary folder is open to all.
  explicit TempTree(const std::filesystem::path& parent = {});
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // The tree's root folder: owned by the running user, mode 0755.
  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }

  // Each returns the full path; owner -1 keeps the running user.
  std::string folder(const std::string& relative, mode_t mode = 0755, int owner = -1) const;
  std::string file(const std::string& relative, const std::string& content, mode_t mode = 0644, int owner = -1) const;
  std::string link(const std::string& relative, const std::string& target) const;

  // Every name in the folder, sorted.
  std::string listing(const std::string& relative = "") const;

 private:
  base::testing::TempFolder folder_;
  std::string root_;
};

// The uid tests run as; tests that need another owner skip unless it is 0.
std::uint32_t runningUID();
// A uid that is not the running one, for "owned by someone else".
inline constexpr int otherUID = 65534;

}  // namespace vek::base::testing

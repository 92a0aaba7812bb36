/*
 * Copies one program twice and the system's maths library once into a temporary tree, then sets
 * their ownership; a failed chown or chmod gives an empty path, while a failed copy throws.
 */
#include "platform/linux/processes/testing/hardened_copies.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace vek::platform::testing {

namespace {

namespace fs = std::filesystem;

std::string libraryIn(const base::testing::TempTree& tree) {
  tree.folder("home", 0755, base::testing::otherUID);
  const std::string path = tree.path("home/libinject.so");
  fs::copy_file("/lib/x86_64-linux-gnu/libm.so.6", path);
  if (::chown(path.c_str(), base::testing::otherUID, base::testing::otherUID) != 0) return "";
  return path;
}

}  // namespace

HardenedCopies::HardenedCopies(fs::path program) : program_(std::move(program)) {
  tree_.folder("bin", 0755, 0);
  hardened = install("bin/client", 02755);
  plain = install("bin/plain", 0755);
  inject = libraryIn(tree_);
}

std::string HardenedCopies::install(const std::string& relative, mode_t mode) const {
  const std::string path = tree_.path(relative);
  fs::copy_file(program_, path);
  // Ownership goes first: a change of owner or group can clear the set-group-id bit, so 02755 set
  // earlier could end up as 0755.
  if (::chown(path.c_str(), 0, clientGroup) != 0 || ::chmod(path.c_str(), mode) != 0) return "";
  return path;
}

}  // namespace vek::platform::testing

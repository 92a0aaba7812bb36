/*
 * Builds real folders, files and links with chosen modes and owners below one temporary folder,
 * whose path root_ keeps as text. Relative names are resolved under it by path(). Modes are set by
 * chmod after creation, so the umask cannot narrow them.
 */
#include "base/testing/temp_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace vek::base::testing {

namespace fs = std::filesystem;

std::uint32_t runningUID() { return ::geteuid(); }

// folder_ must stay declared before root_: members initialize in declaration order, and root_
// reads the path folder_ made.
TempTree::TempTree(const std::filesystem::path& parent) : folder_("vek-tree", parent), root_(folder_.path().string()) {
  if (root_.empty()) throw std::runtime_error("mkdtemp failed");
  ::chmod(root_.c_str(), 0755);
}

std::string TempTree::folder(const std::string& relative, mode_t mode, int owner) const {
  const std::string full = path(relative);
  // Missing parents are made too, but only the last folder gets `mode` and `owner`.
  fs::create_directories(full);
  ::chmod(full.c_str(), mode);
  if (owner >= 0 && ::chown(full.c_str(), static_cast<uid_t>(owner), static_cast<gid_t>(-1)) != 0) {
    throw std::runtime_error("chown failed");
  }
  return full;
}

std::string TempTree::file(const std::string& relative, const std::string& content, mode_t mode, int owner) const {
  const std::string full = path(relative);
  // The unnamed stream closes at the end of this statement, before chmod may take write permission
  // away.
  std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
  ::chmod(full.c_str(), mode);
  if (owner >= 0 && ::chown(full.c_str(), static_cast<uid_t>(owner), static_cast<gid_t>(-1)) != 0) {
    throw std::runtime_error("chown failed");
  }
  return full;
}

std::string TempTree::link(const std::string& relative, const std::string& target) const {
  const std::string full = path(relative);
  fs::create_symlink(target, full);
  return full;
}

std::string TempTree::listing(const std::string& relative) const {
  std::vector<std::string> names;
  // The iterator's order is unspecified, hence the sort below.
  for (const auto& entry : fs::directory_iterator(relative.empty() ? root_ : path(relative))) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : " ") + name;
  return text;
}

}  // namespace vek::base::testing

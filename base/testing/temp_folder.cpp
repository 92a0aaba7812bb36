/*
 * Gives a test its own folder, removed with everything in it when the object goes, and helpers
 * that list a folder and read files whole. An empty path_ marks a folder that could not be made.
 */
#include "base/testing/temp_folder.h"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <system_error>

namespace vek::base::testing {

TempFolder::TempFolder(std::string_view prefix, const std::filesystem::path& parent) {
  const std::filesystem::path folder = parent.empty() ? std::filesystem::temp_directory_path() : parent;
  std::string pattern = (folder / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters in the string itself, so pattern holds the real name
  // only after it succeeds.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempFolder::~TempFolder() {
  // The overload with an error code reports failure without throwing, which a destructor must not
  // do.
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempFolder::names() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_)) names.push_back(entry.path().filename().string());
  // Directory iteration has no specified order, so sorting lets tests compare against a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> fileText(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  std::string text;
  std::array<char, 65536> chunk{};
  std::size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), file)) > 0) text.append(chunk.data(), n);
  // fread returns 0 both at the end and on an error, and ferror tells them apart. It has to be
  // asked before the file is closed.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return std::nullopt;
  return text;
}

// A file that cannot be read looks the same as an empty one here; use fileText() where the
// difference matters.
std::string contents(const std::filesystem::path& path) { return fileText(path).value_or(std::string()); }

}  // namespace vek::base::testing

/*
 * Makes a uniquely named folder for a test, deletes it with the object, and reads files back as
 * text. path_ stays empty when the folder cannot be made, and the destructor takes that as nothing
 * to remove.
 */
#include "base/testing/temp_folder.h"

#include <stdlib.h>

#include <algorithm>
#include <system_error>

#include "base/file_io.h"

namespace vek::base::testing {

TempFolder::TempFolder(std::string_view prefix, const std::filesystem::path& parent) {
  const std::filesystem::path folder = parent.empty() ? std::filesystem::temp_directory_path() : parent;
  std::string pattern = (folder / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so pattern holds the real name only after it succeeds.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempFolder::names() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

Expected<std::string, std::string> fileText(const std::filesystem::path& path) {
  // Tests read back what they wrote: nothing near this long.
  auto text = readFile<std::string>(path.string(), std::size_t{1} << 30);
  if (!text) return Unexpected(path.string() + ": " + readFailureText(text.error()));
  return *std::move(text);
}

std::string contents(const std::filesystem::path& path) { return fileText(path).value_or(std::string()); }

}  // namespace vek::base::testing

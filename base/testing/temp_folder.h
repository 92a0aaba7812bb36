// Files for tests: a private folder removed with everything in it when the test
// ends, and a file's whole content read back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace vek::base::testing {

class TempFolder {
 public:
  // A fresh folder (mode 0700, the running user's) named after `prefix` in
  // `parent`, or in the system's temporary folder when `parent` is empty; an empty
  // path when none can be made.
  explicit TempFolder(std::string_view prefix = "vek", const std::filesystem::path& parent = {});
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // The names in the folder itself, sorted.
  [[nodiscard]] std::vector<std::string> names() const;

 private:
  std::filesystem::path path_;
};

// The bytes of the file at `path`; else why they cannot be read.
[[nodiscard]] Expected<std::string, std::string> fileText(const std::filesystem::path& path);
// The same, empty when it cannot be read: for assertions on files a test expects.
[[nodiscard]] std::string contents(const std::filesystem::path& path);

}  // namespace vek::base::testing

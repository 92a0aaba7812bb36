// Running a built command-line tool the way a person does, for the tools' tests:
// its exit status and what it wrote to standard output and standard error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vek::tools::testing {

struct ToolRun {
  int status = -1;  // the exit status; -1 when it could not run or a signal ended it
  std::string out;
  std::string err;

  // Standard output split at its line feeds.
  [[nodiscard]] std::vector<std::string> lines() const;
};

// Runs `program` with `arguments` (argv[1] on; no shell in between) and standard
// input read from `input`, or empty without one.
[[nodiscard]] ToolRun runTool(const std::string& program, const std::vector<std::string>& arguments,
                              const std::optional<std::filesystem::path>& input = std::nullopt);

}  // namespace vek::tools::testing

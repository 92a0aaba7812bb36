// Running a system program for its answer: its exit status and standard output,
// within a time bound, so that a program that hangs never holds its caller.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/expected.h"

namespace vek::platform {

struct ProgramResult {
  int status = -1;  // the exit status; -1 when a signal ended it
  std::string out;  // standard output, at most 64 KiB

  friend bool operator==(const ProgramResult&, const ProgramResult&) = default;
};

// Runs `program` with `arguments` (argv[1] on; no shell) and nothing on standard
// input, standard error discarded, in the C locale. Killed when it has not ended
// within `limit`; then, as when it cannot be started, the reason comes back.
[[nodiscard]] base::Expected<ProgramResult, std::string> runProgram(const std::string& program,
                                                                   const std::vector<std::string>& arguments,
                                                                   std::chrono::milliseconds limit);

}  // namespace vek::platform

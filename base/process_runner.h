// The one way this tree runs another program: a fresh child with default signal
// handling, none of the caller's descriptors, its input fed and both outputs drained
// together without blocking, and a time limit after which it is killed, so that a
// program that hangs, floods or stops reading never holds its caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"

namespace vek::base {

struct ProcessOptions {
  // Standard input; none: the null device. A child that stops reading loses the
  // rest, and the caller never sees a SIGPIPE for it.
  std::optional<std::string> input;
  // The child and everything it started are killed when it has not ended by then.
  std::chrono::milliseconds limit{10'000};
  // "NAME=value" entries; none: the caller's environment.
  std::optional<std::vector<std::string>> environment;
  // What is kept of each output stream; the rest is read and dropped.
  std::size_t outputLimit = 4 << 20;
  // True: the child leads a process group of its own, and the time limit ends the
  // whole group. False: it stays in the caller's group, so that whoever ends the
  // caller's group (a caller under a time limit of its own) ends it too; then the
  // limit ends the child alone.
  bool ownProcessGroup = true;
};

struct ProcessResult {
  int status = 0;   // the exit status, or 128 + the signal that ended it
  std::string out;  // standard output, as the child wrote it
  std::string err;  // standard error

  friend bool operator==(const ProcessResult&, const ProcessResult&) = default;
};

// Runs `executable` (a path, never looked up) with `arguments` after argv[0], which
// is `executable`. The error says why when it could not be started ("cannot run
// <path>: <reason>") or did not end within the limit ("<path> did not finish within
// <n> ms"; then it has been killed and reaped).
[[nodiscard]] Expected<ProcessResult, std::string> runProcess(const std::string& executable,
                                                              const std::vector<std::string>& arguments,
                                                              const ProcessOptions& options);

}  // namespace vek::base

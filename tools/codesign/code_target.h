// The code a vek-codesign subcommand looks at, hashed: an executable file's bytes,
// or the bytes a process really runs, read through /proc/<pid>/exe as the helpers
// read them, so that a file replaced or deleted since the process started does not
// count.
#pragma once

#include <optional>
#include <string>

#include "base/expected.h"
#include "base/sha256.h"
#include "tools/codesign/options.h"

namespace vek::tools::codesign {

// How a target is named in messages: its path, or "pid N".
[[nodiscard]] std::string describe(const Target& target);

// The SHA-256 of the target's code; else what is wrong with the target, as one line
// that names it, e.g. "/usr/bin/x: No such file or directory" or "no process 42".
// A folder, a device or any other file that is not a regular one is refused, as
// are pids that name no live process leader.
[[nodiscard]] base::Expected<base::VEKSHA256::Digest, std::string> targetDigest(const Target& target);

// For a file target: nothing when it is installed as hardened code must be to
// count, root's and writable by no one else in root's folders up to "/"; else why
// not. Nothing for a process target.
[[nodiscard]] std::optional<std::string> installedProblem(const Target& target);

// For a process target whose executable is registered as hardened: nothing while
// the process counts as that code, else why not ("traced by process 42", "not in
// secure-execution mode", "foreign code mapped: ..."), as the helpers judge it.
// Nothing for a file target.
[[nodiscard]] std::optional<std::string> hardenedProblem(const Target& target);

}  // namespace vek::tools::codesign

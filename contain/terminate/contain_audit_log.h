// ContainAuditLog: the helper's append-only record of every decision, one line
// per event, in a root-owned log. A termination is never attempted unless its
// intent line got into this log first.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vek::contain::ContainAuditLog {

// Appends `line` to the log at `path` as exactly one line: every line feed in it
// becomes a space and one line feed ends it. With `createDir`, a missing parent
// folder is first created (one level, mode 0755). True only when the whole line
// was written to a regular file owned by `requiredUID` and not group/other
// writable, in a folder that passes base::RootFile::dirProblem; the last component is
// never followed as a symbolic link. The log is never rewritten or truncated.
[[nodiscard]] bool append(std::string_view line, const std::string& path, std::uint32_t requiredUID,
                          bool createDir = true);

// `time` in UTC with milliseconds, e.g. "2024-05-01T09:30:12.345Z"; the fraction
// is cut toward the past, as the whole seconds are.
[[nodiscard]] std::string timestamp(std::chrono::system_clock::time_point time);

}  // namespace vek::contain::ContainAuditLog

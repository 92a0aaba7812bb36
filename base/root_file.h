// RootFile: reading and writing files that grant authority, so that nothing an
// unprivileged user could have written or swapped is ever trusted.
//
// A file is trusted only when it is a regular file owned by the required uid, not
// writable by group or others, in a directory owned by the same uid and not
// writable by group or others; its last path component is never followed as a
// symbolic link, and every check after opening is made on the opened descriptor.
// Writes go through the one atomic writer (base/atomic_file.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/expected.h"

namespace vek::base::RootFile {

inline constexpr std::int64_t defaultMaxBytes = 65536;

// Nothing when `dir` is a directory (not a link to one) owned by `requiredUID` and
// not group/other writable; else the reason, e.g. "<dir> not owned by uid 0".
[[nodiscard]] std::optional<std::string> dirProblem(const std::string& dir, std::uint32_t requiredUID);

// dirProblem for `dir` and every folder above it up to the root, so that no one
// but `requiredUID` and root can replace anything on the way: each ancestor is a
// folder (not a link) owned by root or `requiredUID` and not group/other writable,
// except a root-owned folder with the sticky bit (like /tmp), which is accepted
// when the next folder down is owned by root or `requiredUID`: the kernel lets no
// one else rename or remove an entry they do not own in a sticky folder. A
// relative `dir` is taken from the current folder.
[[nodiscard]] std::optional<std::string> pathProblem(const std::string& dir, std::uint32_t requiredUID);

// The bytes of `path` when the file and its directory pass the checks; else the
// reason ("missing", "too large", "<dir> is group/other writable", ...).
[[nodiscard]] Expected<std::vector<std::uint8_t>, std::string> read(const std::string& path, std::uint32_t requiredUID,
                                                                   std::int64_t maxBytes = defaultMaxBytes);

// The bytes of `path` when the file alone passes the checks: a regular file (a
// final link not followed), owned by `requiredUID`, writable by neither group nor
// others, at most `maxBytes` long, all judged on the opened descriptor. Its folder
// is not checked, for files whose rules do not ask for it. None otherwise.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> readFileOnly(const std::string& path, std::uint32_t requiredUID,
                                                                  std::int64_t maxBytes);

// Puts `data` at `path` in one rename, when its directory passes the checks. True
// when the new content is in place; on false nothing partial is left anywhere.
// The temporary file is <path>.tmp.<pid>: writers in one process take turns.
[[nodiscard]] bool writeAtomic(std::span<const std::uint8_t> data, const std::string& path, std::uint32_t requiredUID,
                               mode_t mode = 0644);

// The directory part of `path` ("/" for a file at the root, "." for a bare name).
std::string parentDirectory(const std::string& path);

}  // namespace vek::base::RootFile

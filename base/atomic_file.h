// The one writer that replaces a file as a whole: a reader, and the file after a
// crash or a power cut, hold either the old content or the new, never a part.
//
// The new bytes go to a temporary file beside the target (a rename is atomic only
// within one file system), created exclusively and without following a link,
// given its mode (and owner) on the descriptor, written whole and flushed to the
// disk; a rename then puts it in place and the folder is flushed, so that the
// rename itself survives a crash. On any failure the temporary file is removed and
// the target keeps its old content.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/expected.h"

namespace vek::base {

struct AtomicWriteOptions {
  // How the temporary file is named.
  enum class Temporary : std::uint8_t {
    // <target>.tmp.<pid>: one fixed name per process, a leftover of which (from a
    // crash) is replaced; writers in one process must take turns.
    processID,
    // .<target name>.XXXXXX, hidden and unique: writers may overlap.
    unique,
  };

  // Permission bits of the new file, whatever the process's file-creation mask.
  mode_t mode = 0644;
  Temporary temporary = Temporary::unique;
  // Owner and group given to the new file before it is put in place; none keeps
  // the writer's own.
  std::optional<std::pair<uid_t, gid_t>> owner;
};

// Replaces `target` with `data`; on failure, the reason as a sentence fragment
// naming the step, the file and the system's error, e.g. "cannot write
// /var/lib/x/state: No space left on device".
[[nodiscard]] Expected<void, std::string> replaceFile(const std::filesystem::path& target, std::span<const std::uint8_t> data,
                                                      const AtomicWriteOptions& options = {});

}  // namespace vek::base

// CachedRegistry: the code-identity registry at one path, read under the
// root-owned-file rules and parsed once, then reused for as long as the path
// leads to the same version of the file: same device, inode, size and change
// time. Writing, replacing, renaming over, chmod and chown all give a new change
// time or a new inode, and no one can set a change time back, so a changed file
// is read again at the next question, and an unchanged one costs two lstat calls
// (the file and its folder, whose rules are checked every time).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "base/expected.h"
#include "platform/linux/processes/code_identity_registry.h"

namespace vek::platform {

class CachedRegistry {
 public:
  using Reading = std::shared_ptr<const CodeIdentityRegistry>;

  // The registry at `path`, trusted only when it and its folder are owned by
  // `requiredUID` and writable by no one else (base::RootFile).
  CachedRegistry(std::string path, std::uint32_t requiredUID);

  // The registry as the file is now; else why it cannot be trusted, read or parsed.
  // Safe to call from several threads at once; a reading in use stays valid
  // however the file changes meanwhile.
  [[nodiscard]] base::Expected<Reading, std::string> current();

  // How many times the file was read and parsed.
  [[nodiscard]] std::uint64_t reads() const;

 private:
  using Version = std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t>;

  const std::string path_;
  const std::uint32_t requiredUID_;
  mutable std::mutex mutex_;
  std::optional<Version> version_;                 // of the file last read, if it stayed put while read
  base::Expected<Reading, std::string> reading_ = base::Unexpected(std::string("not read"));
  std::uint64_t reads_ = 0;
};

}  // namespace vek::platform

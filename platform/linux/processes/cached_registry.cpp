#include "platform/linux/processes/cached_registry.h"

#include <sys/stat.h>

#include <utility>

#include "base/root_file.h"

namespace vek::platform {

namespace {

// The version of what `path` itself is now (no link followed); none when missing.
std::optional<std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t>> versionOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return std::tuple{info.st_dev, info.st_ino, info.st_size, static_cast<std::int64_t>(info.st_ctim.tv_sec),
                    static_cast<std::int64_t>(info.st_ctim.tv_nsec)};
}

}  // namespace

CachedRegistry::CachedRegistry(std::string path, std::uint32_t requiredUID)
    : path_(std::move(path)), requiredUID_(requiredUID) {}

base::Expected<CachedRegistry::Reading, std::string> CachedRegistry::current() {
  if (auto problem = base::RootFile::dirProblem(base::RootFile::parentDirectory(path_), requiredUID_)) {
    return base::Unexpected("registry " + path_ + " is not trusted: " + *problem);
  }
  // Held while reading, so that callers arriving together parse the file once.
  const std::lock_guard lock(mutex_);
  const auto before = versionOf(path_);
  if (before && before == version_) return reading_;

  ++reads_;
  const auto bytes = base::RootFile::read(path_, requiredUID_, CodeIdentityRegistry::maxBytes);
  if (!bytes) {
    reading_ = base::Unexpected("registry " + path_ + " is not trusted: " + bytes.error());
  } else if (auto parsed = CodeIdentityRegistry::parse(*bytes); !parsed) {
    reading_ = base::Unexpected("registry " + path_ + " does not parse: " + parsed.error());
  } else {
    reading_ = Reading(std::make_shared<const CodeIdentityRegistry>(*std::move(parsed)));
  }
  // Remembered only when the file stayed the same version throughout the read:
  // otherwise what was read may belong to neither version.
  const auto after = versionOf(path_);
  version_ = before && after == before ? before : std::nullopt;
  return reading_;
}

std::uint64_t CachedRegistry::reads() const {
  const std::lock_guard lock(mutex_);
  return reads_;
}

}  // namespace vek::platform

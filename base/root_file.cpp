#include "base/root_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/file_io.h"
#include "base/unique_fd.h"

namespace vek::base::RootFile {

namespace {

constexpr mode_t groupOrOtherWrite = 022;

}  // namespace

std::string parentDirectory(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::optional<std::string> dirProblem(const std::string& dir, std::uint32_t requiredUID) {
  struct stat info{};
  if (::lstat(dir.c_str(), &info) != 0) return "directory " + dir + " missing";
  if (!S_ISDIR(info.st_mode)) return dir + " is not a directory";
  if (info.st_uid != requiredUID) return dir + " not owned by uid " + std::to_string(requiredUID);
  if ((info.st_mode & groupOrOtherWrite) != 0) return dir + " is group/other writable";
  return std::nullopt;
}

std::optional<std::string> pathProblem(const std::string& dir, std::uint32_t requiredUID) {
  std::error_code failed;
  const std::filesystem::path absolute = std::filesystem::absolute(dir, failed).lexically_normal();
  if (failed) return "cannot resolve " + dir;
  std::filesystem::path at;
  for (const auto& part : absolute) {
    if (part.empty()) continue;  // the empty name after a trailing slash
    at /= part;
    struct stat info{};
    if (::lstat(at.c_str(), &info) != 0) return "directory " + at.string() + " missing";
    if (!S_ISDIR(info.st_mode)) return at.string() + " is not a directory";
    const bool trustedOwner = info.st_uid == 0 || info.st_uid == requiredUID;
    if (!trustedOwner) return at.string() + " not owned by uid " + std::to_string(requiredUID);
    // In a root-owned sticky folder others may add entries but not rename or
    // remove one they do not own; the next folder down passes the owner check
    // above, so it stays where it is.
    const bool writableByOthers = (info.st_mode & groupOrOtherWrite) != 0;
    const bool sticky = (info.st_mode & S_ISVTX) != 0;
    if (writableByOthers && !(sticky && info.st_uid == 0 && at != absolute)) return at.string() + " is group/other writable";
  }
  return dirProblem(absolute.string(), requiredUID);
}

Expected<std::vector<std::uint8_t>, std::string> read(const std::string& path, std::uint32_t requiredUID,
                                                      std::int64_t maxBytes) {
  if (auto problem = dirProblem(parentDirectory(path), requiredUID)) return Unexpected(std::move(*problem));
  // O_NONBLOCK: a FIFO put in place of the file is refused below instead of
  // hanging the helper until someone writes to it; regular files ignore the flag.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return Unexpected(std::string("missing"));
    return Unexpected("cannot open (errno " + std::to_string(errno) + ")");
  }
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return Unexpected(std::string("fstat failed"));
  if (!S_ISREG(info.st_mode)) return Unexpected(std::string("not a regular file"));
  if (info.st_uid != requiredUID) return Unexpected("not owned by uid " + std::to_string(requiredUID));
  if ((info.st_mode & groupOrOtherWrite) != 0) return Unexpected(std::string("group/other writable"));
  if (info.st_size < 0 || info.st_size > maxBytes) return Unexpected(std::string("too large"));
  auto bytes = readAll(fd.get(), static_cast<std::size_t>(maxBytes));
  // Grown past its limit since it was measured: refused as a file that was too large.
  if (!bytes && bytes.error() == EFBIG) return Unexpected(std::string("too large"));
  if (!bytes) return Unexpected(std::string("read failed"));
  return *std::move(bytes);
}

bool writeAtomic(std::span<const std::uint8_t> data, const std::string& path, std::uint32_t requiredUID, mode_t mode) {
  if (dirProblem(parentDirectory(path), requiredUID)) return false;
  return replaceFile(path, data, {.mode = mode, .temporary = AtomicWriteOptions::Temporary::processID}).has_value();
}

std::optional<std::vector<std::uint8_t>> readFileOnly(const std::string& path, std::uint32_t requiredUID,
                                                    std::int64_t maxBytes) {
  // O_NONBLOCK: a FIFO in place of the file is refused below rather than waited on.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return std::nullopt;
  if (!S_ISREG(info.st_mode) || info.st_uid != requiredUID || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::nullopt;
  }
  if (info.st_size < 0 || info.st_size > maxBytes) return std::nullopt;
  auto bytes = readAll(fd.get(), static_cast<std::size_t>(maxBytes));
  if (!bytes) return std::nullopt;
  return *std::move(bytes);
}

}  // namespace vek::base::RootFile

/*
 * Reads and replaces files that must belong to a given user and not be writable by group or
 * others. read() and writeAtomic() both start with dirProblem() on the parent folder, since
 * whoever can write there could swap the file. read() then checks the opened file itself, while
 * writeAtomic() fills a temporary file beside the target and renames it into place.
 */
#include "contain/terminate/root_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace vek::contain::RootFile {

namespace {

constexpr mode_t groupOrOtherWrite = 022;

}  // namespace

bool writeAll(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

std::string parentDirectory(const std::string& path) {
  const auto slash = path.find_last_of('/');
  // A bare name lies in the current directory. For a path such as /name the slash itself is the
  // parent, where cutting before it would leave an empty string.
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::optional<std::string> dirProblem(const std::string& dir, std::uint32_t requiredUID) {
  struct stat info{};
  // lstat does not follow a link here, so a symlink to a folder is refused as not a directory.
  if (::lstat(dir.c_str(), &info) != 0) return "directory " + dir + " missing";
  if (!S_ISDIR(info.st_mode)) return dir + " is not a directory";
  if (info.st_uid != requiredUID) return dir + " not owned by uid " + std::to_string(requiredUID);
  if ((info.st_mode & groupOrOtherWrite) != 0) return dir + " is group/other writable";
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> readUpTo(int fd, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t n = ::read(fd, bytes.data() + filled, size - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;  // the file shrank since it was measured
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

ContainChecked<std::vector<std::uint8_t>> read(const std::string& path, std::uint32_t requiredUID,
                                               std::int64_t maxBytes) {
  using base::Unexpected;
  if (auto problem = dirProblem(parentDirectory(path), requiredUID)) return Unexpected(std::move(*problem));
  // O_NONBLOCK: a FIFO put in place of the file is refused below instead of
  // hanging the helper until someone writes to it; regular files ignore the flag.
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return Unexpected(std::string("missing"));
    return Unexpected("cannot open (errno " + std::to_string(errno) + ")");
  }
  struct stat info{};
  // Asks the open descriptor rather than the path, so the checks hold for the very file that is
  // read, even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) return Unexpected(std::string("fstat failed"));
  if (!S_ISREG(info.st_mode)) return Unexpected(std::string("not a regular file"));
  if (info.st_uid != requiredUID) return Unexpected("not owned by uid " + std::to_string(requiredUID));
  if ((info.st_mode & groupOrOtherWrite) != 0) return Unexpected(std::string("group/other writable"));
  // A file of exactly maxBytes passes. No more than the measured size is read afterwards, so later
  // growth cannot exceed the limit.
  if (info.st_size < 0 || info.st_size > maxBytes) return Unexpected(std::string("too large"));
  if (info.st_size == 0) return std::vector<std::uint8_t>{};
  auto bytes = readUpTo(fd.get(), static_cast<std::size_t>(info.st_size));
  if (!bytes) return Unexpected(std::string("read failed"));
  return *std::move(bytes);
}

bool writeAtomic(std::span<const std::uint8_t> data, const std::string& path, std::uint32_t requiredUID, mode_t mode) {
  if (dirProblem(parentDirectory(path), requiredUID)) return false;
  // Placed in the target's folder so the rename stays within one file system; the pid keeps
  // processes apart.
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  (void)::unlink(temporary.c_str());
  base::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return false;
  const auto abandon = [&] {
    (void)fd.close();
    (void)::unlink(temporary.c_str());
    return false;
  };
  // open() applies the umask to the mode, so 0664 under umask 022 would end up as 0644 without
  // this.
  if (::fchmod(fd.get(), mode) != 0) return abandon();
  if (!writeAll(fd.get(), data)) return abandon();
  // Synced before the rename, so the target's name is not given to data that failed to reach the
  // disk; a failure up to here leaves the old file as it was.
  const bool synced = ::fsync(fd.get()) == 0;
  (void)fd.close();
  if (!synced) return abandon();
  if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon();
  return true;
}

}  // namespace vek::contain::RootFile

#include "contain/terminate/contain_audit_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file_io.h"
#include "base/iso8601.h"
#include "base/unique_fd.h"
#include "base/root_file.h"

namespace vek::contain::ContainAuditLog {

namespace {

constexpr mode_t groupOrOtherWrite = 022;

bool appendToOpenLog(int fd, std::string_view line, std::uint32_t requiredUID) {
  struct stat info{};
  if (::fstat(fd, &info) != 0) return false;
  if (!S_ISREG(info.st_mode) || info.st_uid != requiredUID || (info.st_mode & groupOrOtherWrite) != 0) return false;
  std::string entry(line);
  std::replace(entry.begin(), entry.end(), '\n', ' ');
  entry += '\n';
  return base::writeAll(fd, base::bytesOf(entry)).has_value();
}

}  // namespace

bool append(std::string_view line, const std::string& path, std::uint32_t requiredUID, bool createDir) {
  const std::string dir = base::RootFile::parentDirectory(path);
  struct stat info{};
  if (createDir && ::lstat(dir.c_str(), &info) != 0) (void)::mkdir(dir.c_str(), 0755);
  if (base::RootFile::dirProblem(dir, requiredUID)) return false;
  // O_NONBLOCK: a FIFO put in place of the log fails to open instead of hanging the
  // helper's only queue; on a regular file it changes nothing.
  const base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
  return fd && appendToOpenLog(fd.get(), line, requiredUID);
}

std::string timestamp(std::chrono::system_clock::time_point time) {
  using std::chrono::floor;
  const auto milliseconds = floor<std::chrono::milliseconds>(time);
  const auto fraction =
      static_cast<int>((milliseconds - floor<std::chrono::seconds>(milliseconds)).count());  // 0...999
  // The whole-second form is the stored date form; only the fraction is added here.
  std::string text = base::formatInternetDateTime(time);
  text.pop_back();  // the "Z", put back after the fraction
  text += '.';
  text += static_cast<char>('0' + fraction / 100);
  text += static_cast<char>('0' + fraction / 10 % 10);
  text += static_cast<char>('0' + fraction % 10);
  text += 'Z';
  return text;
}

}  // namespace vek::contain::ContainAuditLog

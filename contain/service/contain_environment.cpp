/*
 * Turns a failed read of a state file into refusal text, replaces state files whole, and gives a
 * damaged file a second, dated name. The steps meet in callers that read, refuse or decode, and
 * then write.
 */
#include "contain/service/contain_environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/file_io.h"
#include "base/iso8601.h"
#include "contain/service/contain_event.h"

namespace vek::contain {

std::optional<std::string> stateFileProblem(std::string_view what, const StateFileBytes& read, std::int64_t limit) {
  // A missing file passes as no problem, so a caller must still test `read` before using its
  // bytes.
  if (read || read.error() == ENOENT) return std::nullopt;
  std::string text(what);
  if (read.error() == EFBIG) {
    text.append(" over ").append(std::to_string(limit)).append(" bytes");
  } else {
    text.append(" unreadable (").append(base::readFailureText(read.error())).append(")");
  }
  return text + "; left as it is";
}

bool writeRootFile(const std::vector<std::uint8_t>& data, const std::string& path) {
  return base::replaceFile(path, data,
                           {.mode = 0644,
                            .temporary = base::AtomicWriteOptions::Temporary::processID,
                            .owner = std::pair<uid_t, gid_t>{0, 0}})
      .has_value();
}

std::optional<KeptAside> keepStateAside(const std::string& path) {
  struct stat info {};
  // lstat does not follow a symbolic link, so a link at `path` counts as not regular and is turned
  // down.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string stamp = base::formatInternetDateTime(std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec));
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  const std::string aside = path + ".damaged-" + stamp;
  if (::link(path.c_str(), aside.c_str()) == 0) return KeptAside{aside, true};
  struct stat kept {};
  // The stamp is exact only to the second, so the name may belong to another file; equal device
  // and inode prove it is this one.
  if (errno == EEXIST && ::lstat(aside.c_str(), &kept) == 0 && kept.st_dev == info.st_dev && kept.st_ino == info.st_ino) {
    return KeptAside{aside, false};
  }
  return std::nullopt;
}

void logEvent(const Environment& env, std::string_view event, std::int32_t callerPID, const std::string& detail) {
  (void)env.audit(ContainEvent::line(event, callerPID, detail));
}

}  // namespace vek::contain

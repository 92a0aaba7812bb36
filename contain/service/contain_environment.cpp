#include "contain/service/contain_environment.h"

#include <cerrno>

#include "base/atomic_file.h"
#include "base/file_io.h"

namespace vek::contain {

std::optional<std::string> stateFileProblem(std::string_view what, const StateFileBytes& read, std::int64_t limit) {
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

}  // namespace vek::contain

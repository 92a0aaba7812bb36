/*
 * Replaces a file through base::replaceFile with fixed root ownership and mode 0644, and reduces
 * the outcome to whether a result came back.
 */
#include "contain/service/contain_environment.h"

#include "base/atomic_file.h"

namespace vek::contain {

bool writeRootFile(const std::vector<std::uint8_t>& data, const std::string& path) {
  return base::replaceFile(path, data,
                           {.mode = 0644,
                            .temporary = base::AtomicWriteOptions::Temporary::processID,
                            .owner = std::pair<uid_t, gid_t>{0, 0}})
      .has_value();
}

}  // namespace vek::contain

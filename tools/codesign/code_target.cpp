#include "tools/codesign/code_target.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include "base/unique_fd.h"
#include "platform/linux/process_code_facts.h"

namespace vek::tools::codesign {

namespace {

using base::Unexpected;
using base::VEKSHA256;

base::Expected<VEKSHA256::Digest, std::string> fileDigest(const std::string& path) {
  // O_NONBLOCK: a FIFO named as the executable is refused below, not waited on.
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Unexpected(path + ": " + std::strerror(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Unexpected(path + ": " + std::strerror(errno));
  if (S_ISDIR(info.st_mode)) return Unexpected(path + ": a folder, not an executable file");
  if (!S_ISREG(info.st_mode)) return Unexpected(path + ": not a regular file");
  const auto digest = platform::hashFile(fd.get());
  if (!digest) return Unexpected(path + ": could not be read whole (it changed, or a read failed)");
  return *digest;
}

base::Expected<VEKSHA256::Digest, std::string> processDigest(ProcessID pid) {
  const std::string name = std::to_string(pid.value);
  if (pid.value <= 0) return Unexpected("pid " + name + " is not a process");
  // Beyond the kernel's pid range there is nothing to look up.
  if (pid.value > std::numeric_limits<std::int32_t>::max()) return Unexpected("no process " + name);
  return platform::runningExecutableDigest(static_cast<std::int32_t>(pid.value), platform::hashFile);
}

}  // namespace

std::string describe(const Target& target) {
  if (const auto* path = std::get_if<std::string>(&target)) return *path;
  return "pid " + std::to_string(std::get<ProcessID>(target).value);
}

base::Expected<VEKSHA256::Digest, std::string> targetDigest(const Target& target) {
  if (const auto* path = std::get_if<std::string>(&target)) return fileDigest(*path);
  return processDigest(std::get<ProcessID>(target));
}

}  // namespace vek::tools::codesign

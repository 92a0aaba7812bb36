#include "tools/codesign/code_target.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <sys/sysmacros.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <limits>

#include "base/unique_fd.h"
#include "platform/linux/processes/process_code_facts.h"
#include "platform/linux/processes/process_integrity.h"

namespace vek::tools::codesign {

namespace {

using base::Unexpected;
using base::VEKSHA256;

base::Expected<VEKSHA256::Digest, std::string> fileDigest(const std::string& path) {
  // O_NONBLOCK: a FIFO named as the executable is refused below, not waited on.
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Unexpected(path + ": " + std::strerror(errno));
  struct stat info {};
  // The type is read from the open descriptor, not the path, so the file judged is the file hashed
  // even if the path is renamed over in between.
  if (::fstat(fd.get(), &info) != 0) return Unexpected(path + ": " + std::strerror(errno));
  if (S_ISDIR(info.st_mode)) return Unexpected(path + ": a folder, not an executable file");
  if (!S_ISREG(info.st_mode)) return Unexpected(path + ": not a regular file");
  const auto digest = platform::hashFile(fd.get());
  if (!digest) return Unexpected(path + ": " + digest.error());
  return *digest;
}

base::Expected<VEKSHA256::Digest, std::string> processDigest(ProcessID pid) {
  const std::string name = std::to_string(pid.value);
  if (pid.value <= 0) return Unexpected("pid " + name + " is not a process");
  // Beyond the kernel's pid range there is nothing to look up.
  if (pid.value > std::numeric_limits<std::int32_t>::max()) return Unexpected("no process " + name);
  // The cast loses nothing, as the value now lies between 1 and 2147483647; 99999999999 has
  // already been turned away.
  return platform::runningExecutableDigest(static_cast<std::int32_t>(pid.value), platform::hashFile);
}

}  // namespace

std::string describe(const Target& target) {
  if (const auto* path = std::get_if<std::string>(&target)) return *path;
  return "pid " + std::to_string(std::get<ProcessID>(target).value);
}

std::optional<std::string> hardenedProblem(const Target& target) {
  const auto* pid = std::get_if<ProcessID>(&target);
  if (pid == nullptr) return std::nullopt;
  if (pid->value <= 0 || pid->value > std::numeric_limits<std::int32_t>::max()) return "no process " + describe(target);
  const auto running = platform::RunningExecutable::open(static_cast<std::int32_t>(pid->value));
  if (!running) return running.error();
  struct stat info {};
  if (::fstat(running->fd(), &info) != 0) return std::string("its executable cannot be looked at");
  platform::ProcessIntegrity integrity;
  return integrity.problem({.folder = running->process()}, info.st_dev, info.st_ino);
}

std::optional<std::string> installedProblem(const Target& target) {
  const auto* path = std::get_if<std::string>(&target);
  if (path == nullptr) return std::nullopt;
  // The helpers see the path the kernel gives for a running program: the real one,
  // without links (/bin is one to /usr/bin on many systems).
  char* real = ::realpath(path->c_str(), nullptr);
  if (real == nullptr) return *path + ": " + std::strerror(errno);
  const std::string resolved(real);
  std::free(real);
  struct stat info {};
  if (::stat(resolved.c_str(), &info) != 0) return resolved + ": " + std::strerror(errno);
  return platform::rootLibraryProblem(resolved, ::major(info.st_dev), ::minor(info.st_dev), info.st_ino);
}

base::Expected<VEKSHA256::Digest, std::string> targetDigest(const Target& target) {
  if (const auto* path = std::get_if<std::string>(&target)) return fileDigest(*path);
  return processDigest(std::get<ProcessID>(target));
}

}  // namespace vek::tools::codesign

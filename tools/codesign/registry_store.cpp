#include "tools/codesign/registry_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/atomic_file.h"
#include "base/file_io.h"
#include "base/root_file.h"
#include "base/unique_fd.h"

namespace vek::tools::codesign {

namespace {

using base::Unexpected;
using platform::CodeIdentityRegistry;

constexpr std::uint32_t rootUID = 0;

// The registry at `path`; none when there is no file at all.
base::Expected<std::optional<CodeIdentityRegistry>, std::string> load(const std::string& path) {
  const auto bytes = base::RootFile::read(path, rootUID, CodeIdentityRegistry::maxBytes);
  if (!bytes) {
    // "missing" is the reader's word for a folder that passes but holds no file.
    if (bytes.error() == "missing") return std::optional<CodeIdentityRegistry>();
    struct stat info {};
    // The reader refuses links without following them, and says only that it
    // could not open one; a person wants to hear what it is.
    const bool link = ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
    return Unexpected("registry " + path + " is not trusted: " + (link ? "a symbolic link" : bytes.error()));
  }
  auto registry = CodeIdentityRegistry::parse(*bytes);
  if (!registry) return Unexpected("registry " + path + " does not parse: " + registry.error());
  return std::optional(*std::move(registry));
}

// Holds the exclusive lock on `folder` until it goes.
base::Expected<base::UniqueFd, std::string> lockFolder(const std::string& folder) {
  base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Unexpected("cannot open " + folder + ": " + std::strerror(errno));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Unexpected("cannot lock " + folder + ": " + std::strerror(errno));
  }
  return fd;
}

}  // namespace

base::Expected<CodeIdentityRegistry, std::string> readRegistry(const std::string& path) {
  auto loaded = load(path);
  if (!loaded) return Unexpected(std::move(loaded).error());
  if (!*loaded) return Unexpected("no registry at " + path);
  return **std::move(loaded);
}

base::Expected<void, std::string> changeRegistry(const std::string& path, const RegistryChange& change) {
  const auto notWritten = [&](const std::string& why) { return Unexpected("cannot write " + path + ": " + why); };
  const std::string folder = base::RootFile::parentDirectory(path);
  if (auto problem = base::RootFile::dirProblem(folder, rootUID)) return notWritten(*problem);
  const auto lock = lockFolder(folder);
  if (!lock) return notWritten(lock.error());

  auto loaded = load(path);
  if (!loaded) return Unexpected(loaded.error() + "; left as it is");
  CodeIdentityRegistry registry = loaded->value_or(CodeIdentityRegistry{});
  if (auto changed = change(registry); !changed) return changed;

  const std::string text = registry.text();
  if (std::ssize(text) > CodeIdentityRegistry::maxBytes) {
    return notWritten("the registry would grow beyond what its readers accept");
  }
  return base::replaceFile(path, base::bytesOf(text),
                           {.mode = 0644, .temporary = base::AtomicWriteOptions::Temporary::unique, .owner = std::pair<uid_t, gid_t>{rootUID, 0}});
}

}  // namespace vek::tools::codesign

#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/file_io.h"
#include "base/unique_fd.h"

namespace vek::base {

namespace {

namespace fs = std::filesystem;

std::string failure(const std::string& step, const fs::path& path, int error) {
  return step + " " + path.string() + ": " + std::generic_category().message(error);
}

struct Temporary {
  std::string path;
  UniqueFd fd;
};

Expected<Temporary, std::string> createTemporary(const fs::path& target, const fs::path& folder,
                                                 const AtomicWriteOptions& options) {
  using Kind = AtomicWriteOptions::Temporary;
  if (options.temporary == Kind::processID) {
    std::string path = target.string() + ".tmp." + std::to_string(::getpid());
    // A leftover of this process's own crash; what is there is never written through.
    (void)::unlink(path.c_str());
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
    if (!fd) return Unexpected(failure("cannot create a temporary file in", folder, errno));
    return Temporary{std::move(path), std::move(fd)};
  }
  // Appended piecewise, since GCC 12 warns falsely about "." + a string temporary.
  std::string name = ".";
  name += target.filename().string();
  name += ".XXXXXX";
  std::string path = (folder / name).string();
  // mkostemp creates with O_EXCL, and a name it made up cannot be a planted link.
  UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd) return Unexpected(failure("cannot create a temporary file in", folder, errno));
  return Temporary{std::move(path), std::move(fd)};
}

}  // namespace

Expected<void, std::string> replaceFile(const fs::path& target, std::span<const std::uint8_t> data,
                                        const AtomicWriteOptions& options) {
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  auto temporary = createTemporary(target, folder, options);
  if (!temporary) return Unexpected(std::move(temporary).error());
  UniqueFd& file = temporary->fd;

  int error = 0;
  std::string step;
  // Each step runs only while every earlier one succeeded: above all the rename,
  // which would put a half-written file in place of the old one.
  const auto attempt = [&](const char* what, auto&& call) {
    if (error != 0 || call()) return;
    error = errno;
    step = what;
  };
  // On the descriptor: the mask must not loosen or tighten what the caller asked for.
  attempt("cannot set the mode of", [&] { return ::fchmod(file.get(), options.mode) == 0; });
  if (options.owner) {
    attempt("cannot set the owner of", [&] { return ::fchown(file.get(), options.owner->first, options.owner->second) == 0; });
  }
  attempt("cannot write", [&] {
    const auto written = writeAll(file.get(), data);
    if (!written) errno = written.error();
    return written.has_value();
  });
  attempt("cannot flush", [&] { return ::fsync(file.get()) == 0; });
  if (const int closed = file.close(); error == 0 && closed != 0) {
    error = closed;
    step = "cannot close";
  }
  attempt("cannot rename the temporary file over", [&] { return ::rename(temporary->path.c_str(), target.c_str()) == 0; });
  if (error != 0) {
    (void)::unlink(temporary->path.c_str());
    return Unexpected(failure(step, target, error));
  }
  // The rename lives in the folder; flushing it keeps a crash from bringing back
  // the old file. The new content is in place either way, so a folder that cannot
  // be flushed is not a failure of the write.
  if (const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) (void)::fsync(dir.get());
  return {};
}

}  // namespace vek::base

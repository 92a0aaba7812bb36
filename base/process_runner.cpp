#include "base/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/unique_fd.h"

extern char** environ;

namespace vek::base {

namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Expected<Pipe, int> makePipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return Unexpected(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::string cannotRun(const std::string& executable, int error) {
  return "cannot run " + executable + ": " + std::strerror(error);
}

// A write to a pipe whose reader is gone raises SIGPIPE in the writing thread; the
// signal is held blocked in this thread while the child runs, and one that it
// raised is taken back before the thread's mask is restored, so it never reaches
// the caller's process.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipeOnly_);
    sigaddset(&pipeOnly_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    (void)::sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    (void)::pthread_sigmask(SIG_BLOCK, &pipeOnly_, &previous_);
  }
  ~SigpipeHeld() {
    if (!wasPending_) {
      const timespec now{0, 0};
      while (::sigtimedwait(&pipeOnly_, nullptr, &now) == SIGPIPE) {
      }
    }
    (void)::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipeOnly_{};
  sigset_t previous_{};
  bool wasPending_ = false;
};

// posix_spawn's settings for a child that starts clean: every signal at its
// default, none blocked, no descriptor but its three standard streams, and, when
// asked, in a process group of its own so that a time-out ends whatever it
// started too.
class SpawnSettings {
 public:
  explicit SpawnSettings(bool ownProcessGroup) {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    ::posix_spawnattr_setsigdefault(&attributes_, &all);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes_, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (ownProcessGroup) {
      ::posix_spawnattr_setpgroup(&attributes_, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    ::posix_spawnattr_setflags(&attributes_, flags);
  }
  ~SpawnSettings() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  void streams(int in, int out, int err) {
    if (in >= 0) {
      ::posix_spawn_file_actions_adddup2(&actions_, in, STDIN_FILENO);
    } else {
      ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    ::posix_spawn_file_actions_adddup2(&actions_, out, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions_, err, STDERR_FILENO);
    // Descriptors the caller inherited without close-on-exec (a service's
    // activation socket) are not the child's to hold.
    ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
};

enum class Read { more, empty, end };

// One read of what is there, without waiting; a poll round reads each stream once,
// so that a stream that never runs dry cannot keep the child's end from being seen.
Read readOnce(int fd, std::string& into, std::size_t limit) {
  std::array<char, 65536> chunk{};
  const ssize_t n = ::read(fd, chunk.data(), chunk.size());
  if (n < 0) return errno == EAGAIN || errno == EINTR ? Read::empty : Read::end;
  if (n == 0) return Read::end;
  const std::size_t kept = std::min(static_cast<std::size_t>(n), limit - std::min(limit, into.size()));
  into.append(chunk.data(), kept);
  return Read::more;
}

// Reads what is there until the pipe is empty, or until `deadline` at the latest:
// a writer as fast as the reader never empties it.
void drain(int fd, std::string& into, std::size_t limit, std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline && readOnce(fd, into, limit) == Read::more) {
  }
}

int statusOf(int waited) { return WIFEXITED(waited) ? WEXITSTATUS(waited) : 128 + WTERMSIG(waited); }

}  // namespace

Expected<ProcessResult, std::string> runProcess(const std::string& executable, const std::vector<std::string>& arguments,
                                                const ProcessOptions& options) {
  auto out = makePipe();
  if (!out) return Unexpected(cannotRun(executable, out.error()));
  auto err = makePipe();
  if (!err) return Unexpected(cannotRun(executable, err.error()));
  Expected<Pipe, int> in = Pipe{};
  if (options.input) {
    in = makePipe();
    if (!in) return Unexpected(cannotRun(executable, in.error()));
  }

  SpawnSettings settings(options.ownProcessGroup);
  settings.streams(options.input ? in->read.get() : -1, out->write.get(), err->write.get());
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.environment) {
    for (const auto& entry : *options.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, executable.c_str(), settings.actions(), settings.attributes(), argv.data(),
                                    options.environment ? envp.data() : environ);
  if (spawned != 0) return Unexpected(cannotRun(executable, spawned));
  out->write.reset();
  err->write.reset();
  in->read.reset();

  const SigpipeHeld sigpipe;
  UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const bool group = options.ownProcessGroup;
  const auto kill = [pid, group] {
    if (group) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };
  const auto reap = [pid] {
    int waited = 0;
    while (::waitpid(pid, &waited, 0) < 0 && errno == EINTR) {
    }
    return waited;
  };
  if (!exited) {
    const int error = errno;
    kill();
    (void)reap();
    return Unexpected(cannotRun(executable, error));
  }
  for (const UniqueFd* fd : {&out->read, &err->read, &in->write}) {
    if (*fd) (void)::fcntl(fd->get(), F_SETFL, O_NONBLOCK);
  }
  std::string_view pending = options.input ? std::string_view(*options.input) : std::string_view();
  if (options.input && pending.empty()) in->write.reset();

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  bool ended = false;
  while (!ended) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      kill();
      (void)reap();
      return Unexpected(executable + " did not finish within " + std::to_string(options.limit.count()) + " ms");
    }
    std::array<pollfd, 4> watched{};
    std::size_t count = 0;
    watched[count++] = {.fd = exited.get(), .events = POLLIN, .revents = 0};
    for (const UniqueFd* fd : {&out->read, &err->read}) {
      if (*fd) watched[count++] = {.fd = fd->get(), .events = POLLIN, .revents = 0};
    }
    if (in->write) watched[count++] = {.fd = in->write.get(), .events = POLLOUT, .revents = 0};
    if (::poll(watched.data(), count, static_cast<int>(left)) < 0 && errno != EINTR) {
      const int error = errno;
      kill();
      (void)reap();
      return Unexpected(cannotRun(executable, error));
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (watched[i].revents == 0) continue;
      const int fd = watched[i].fd;
      if (fd == exited.get()) {
        ended = true;
      } else if (in->write && fd == in->write.get()) {
        const ssize_t n = ::write(fd, pending.data(), pending.size());
        if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
        // A child that stops reading its input only loses the rest of it.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) in->write.reset();
      } else {
        const bool isOut = fd == out->read.get();
        if (readOnce(fd, isOut ? result.out : result.err, options.outputLimit) == Read::end) {
          (isOut ? out->read : err->read).reset();
        }
      }
    }
  }
  // What it wrote before it ended is all in the pipes. Whatever it left running in
  // its group, perhaps still writing to them, is ended first (the unreaped child
  // keeps the group's id from being reused), so that the last read has an end; a
  // child in the caller's group leaves its own to the caller, and the read ends
  // at the deadline (or a moment after the end, for what a pipe holds).
  if (group) ::kill(-pid, SIGKILL);
  const auto lastRead = std::max(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  for (UniqueFd* fd : {&out->read, &err->read}) {
    if (*fd) drain(fd->get(), fd == &out->read ? result.out : result.err, options.outputLimit, lastRead);
  }
  result.status = statusOf(reap());
  return result;
}

}  // namespace vek::base

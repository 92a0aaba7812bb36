/*
 * Spawns a program with its output redirected into a pipe, then reads, signals and reaps it. The
 * constructor sets pid_ and output_ only once the spawn has succeeded, and the destructor and
 * kill() act on those values. readLine() buffers pipe data in pending_ between calls, and wait()
 * sets reaped_, after which the process id is no longer signalled.
 */
#include "channel/testing/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <utility>

extern char** environ;

namespace vek::channel::testing {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments, bool withStandardError) {
  std::array<int, 2> pipeEnds{};
  // Close-on-exec keeps both pipe ends out of unrelated programs started meanwhile; a stray copy
  // of the write end would hold back end of file. The dup2 copies made for the child don't inherit
  // the flag, so its output survives the exec.
  if (::pipe2(pipeEnds.data(), O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  if (withStandardError) posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  if (failed != 0) {
    ::close(pipeEnds[0]);
    return;
  }
  pid_ = pid;
  output_ = pipeEnds[0];
}

// The source is left with -1 in pid_ and output_, so its destructor neither kills the child nor
// closes the pipe now owned here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      output_(std::exchange(other.output_, -1)),
      pending_(std::move(other.pending_)),
      reaped_(other.reaped_) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    (void)wait();
  }
  if (output_ >= 0) ::close(output_);
}

std::optional<std::string> ChildProcess::readLine() {
  while (true) {
    // One read may bring several lines: after "ab\ncd\n" this call returns "ab" and the next
    // returns "cd" from pending_ without reading.
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    std::array<char, 256> chunk{};
    const ssize_t n = ::read(output_, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending_.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

void ChildProcess::kill(int signal) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

int ChildProcess::wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  reaped_ = true;
  // An exit with code 3 gives 3, and death by SIGKILL gives -9.
  return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

std::string ownExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

}  // namespace vek::channel::testing

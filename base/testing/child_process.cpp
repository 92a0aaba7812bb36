/*
 * Starts a program with posix_spawn, its standard input and output joined to this process by two
 * pipes, and builds line-wise reading, writing, signalling and reaping on top. Output bytes gather
 * in pending_ until a line feed completes a line, so both readLine forms share one buffer. pid_
 * and reaped_ together decide whether a signal may still be sent: once wait() has collected the
 * child, kill() and the destructor leave the pid alone.
 */
#include "base/testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cerrno>
#include <utility>

extern char** environ;

namespace vek::base::testing {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments, ChildOptions options) {
  std::array<int, 2> input{};
  std::array<int, 2> output{};
  // Close-on-exec keeps the pipe's own descriptors out of the child, which gets just the dup2
  // copies made below. Were it to inherit the write end of its own input, closeInput() would never
  // bring it end of file.
  if (::pipe2(input.data(), O_CLOEXEC) != 0) return;
  UniqueFd inputRead(input[0]);
  input_.reset(input[1]);
  if (::pipe2(output.data(), O_CLOEXEC) != 0) return;
  // The parent's copy closes when the constructor returns; if it stayed open, reads would never
  // reach the end of output.
  const UniqueFd outputWrite(output[1]);
  output_.reset(output[0]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inputRead.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outputWrite.get(), STDOUT_FILENO);
  if (options.withStandardError) posix_spawn_file_actions_adddup2(&actions, outputWrite.get(), STDERR_FILENO);
  std::string zeroth = options.zeroth.value_or(program);
  std::vector<char*> argv;
  argv.push_back(zeroth.data());
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed == 0) pid_ = pid;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      pending_(std::move(other.pending_)),
      reaped_(other.reaped_) {}

ChildProcess::~ChildProcess() {
  closeInput();
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    (void)wait();
  }
}

Expected<std::string, std::string> ChildProcess::readLine() { return readLine(std::chrono::milliseconds::max()); }

Expected<std::string, std::string> ChildProcess::readLine(std::chrono::milliseconds within) {
  const bool bounded = within != std::chrono::milliseconds::max();
  const auto deadline = bounded ? std::chrono::steady_clock::now() + within : std::chrono::steady_clock::time_point::max();
  while (true) {
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (bounded) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Unexpected("no line within " + std::to_string(within.count()) + " ms");
      pollfd ready{.fd = output_.get(), .events = POLLIN, .revents = 0};
      // The cast above dropped the fraction, so one is added to keep poll from timing out just
      // before the deadline. The cap keeps the value within int: with 90 000 ms left it polls for
      // 60 000, then loops for the rest.
      const int polled = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000)));
      if (polled < 0 && errno == EINTR) continue;
      if (polled == 0) continue;
    }
    std::array<char, 256> chunk{};
    const ssize_t n = ::read(output_.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    // A last piece without a line feed stays in pending_ and is not returned.
    if (n <= 0) return Unexpected(std::string("end of output"));
    pending_.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

bool ChildProcess::send(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(input_.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ChildProcess::closeInput() { input_.reset(); }

void ChildProcess::kill(int signal) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

int ChildProcess::wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  reaped_ = true;
  // Exit status 3 gives 3; an end by SIGKILL gives -9.
  return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

void ChildProcess::waitUntilEnded() {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

}  // namespace vek::base::testing

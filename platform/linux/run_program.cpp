/*
 * Starts a program with a pipe as its standard output, collects what it writes until end of file
 * or the deadline, then reaps it. One thread does it all: poll waits for output no longer than the
 * time left, and each turn of the loop works that time out again. On the deadline the program is
 * killed before it is waited for, and its partial output is dropped.
 */
#include "platform/linux/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"

namespace vek::platform {

namespace {

constexpr std::size_t outputLimit = 65536;

std::string failure(std::string_view what, int error) {
  std::string text(what);
  text += ": ";
  text += std::strerror(error);
  return text;
}

}  // namespace

base::Expected<ProgramResult, std::string> runProgram(const std::string& program, const std::vector<std::string>& arguments,
                                                     std::chrono::milliseconds limit) {
  std::array<int, 2> pipe{};
  if (::pipe2(pipe.data(), O_CLOEXEC) != 0) return base::Unexpected(failure("cannot make a pipe", errno));
  base::UniqueFd readEnd(pipe[0]);
  base::UniqueFd writeEnd(pipe[1]);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> words = {program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of `words`, so `words` must not grow or change from here until
  // the spawn.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::string locale = "LC_ALL=C";
  std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  std::array<char*, 3> environment = {locale.data(), path.data(), nullptr};
  // The caller may have blocked its stop signals for a run loop; the program must
  // not inherit that.
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environment.data());
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno.
  if (spawned != 0) return base::Unexpected(failure("cannot run " + program, spawned));
  // While this process held its own write end, read would never report end of file, even after the
  // program ended.
  writeEnd = base::UniqueFd();

  ProgramResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timedOut = false;
  for (;;) {
    // Rounded up, so that a remainder of 0.4 ms waits 1 ms; rounded down it would be 0 and count
    // as timed out early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd ready{.fd = readEnd.get(), .events = POLLIN, .revents = 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) continue;
    std::array<char, 4096> chunk{};
    const ssize_t got = ::read(readEnd.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Output past the limit is still read, then dropped; left unread it would fill the pipe and
    // block the program.
    if (result.out.size() < outputLimit) result.out.append(chunk.data(), static_cast<std::size_t>(got));
  }
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return base::Unexpected(program + " did not answer in time");
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace vek::platform

/*
 * Spawns a child with its three standard streams redirected, moves its input and both outputs
 * through one poll loop, and reaps it once the loop ends. An open descriptor in the parent stands
 * for work still to do: closing it takes it out of the loop, and closing the input's write end
 * also tells the child that its input is over.
 */
#include "contain/service/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/unique_fd.h"
#include "contain/terminate/contain_text.h"

extern char** environ;

namespace vek::contain {

namespace {

struct Pipe {
  base::UniqueFd read;
  base::UniqueFd write;
};

std::optional<Pipe> makePipe() {
  std::array<int, 2> fds{};
  // Close-on-exec leaves the child only the copies made by dup2. If it inherited the write end of
  // its own input, it would never see the end of that input.
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

RunResult launchFailure(int error) { return {.status = -1, .out = {}, .err = std::strerror(error)}; }

// Writes what it can of `pending` without blocking; false once the child no longer reads.
bool feed(int fd, std::string_view& pending) {
  const ssize_t n = ::write(fd, pending.data(), pending.size());
  // Neither error consumes anything, so the same bytes are offered again after the next poll.
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  pending.remove_prefix(static_cast<std::size_t>(n));
  return true;
}

}  // namespace

RunResult run(const std::string& executable, const std::vector<std::string>& arguments,
              const std::optional<std::string>& input) {
  auto out = makePipe();
  auto err = makePipe();
  auto in = input ? makePipe() : std::optional<Pipe>();
  if (!out || !err || (input && !in)) return launchFailure(errno);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (in) {
    ::posix_spawn_file_actions_adddup2(&actions, in->read.get(), STDIN_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(&actions, out->write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err->write.get(), STDERR_FILENO);
  std::vector<char*> argv;
  // The argv pointers borrow from `executable` and `arguments`, which outlive the spawn call.
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno.
  if (spawned != 0) return launchFailure(spawned);
  // While the parent holds a write end, reading the other end never reports end of file and the
  // loop below could not finish.
  out->write.reset();
  err->write.reset();
  if (in) in->read.reset();

  std::string_view pending = input ? std::string_view(*input) : std::string_view();
  // A blocking write could wait on a child that is itself waiting for its output to be read. Empty
  // input is closed at once, because there is nothing to feed.
  if (in) {
    (void)::fcntl(in->write.get(), F_SETFL, O_NONBLOCK);
    if (pending.empty()) in->write.reset();
  }
  RunResult result;
  std::array<char, 65536> chunk{};
  while (out->read || err->read || (in && in->write)) {
    std::array<pollfd, 3> watched{};
    std::size_t count = 0;
    for (const base::UniqueFd* fd : {&out->read, &err->read}) {
      if (*fd) watched[count++] = {.fd = fd->get(), .events = POLLIN, .revents = 0};
    }
    if (in && in->write) watched[count++] = {.fd = in->write.get(), .events = POLLOUT, .revents = 0};
    if (::poll(watched.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < count; ++i) {
      // poll also reports hang-ups and errors that were not asked for, so any event leads to a
      // read or write that settles the stream's state.
      if (watched[i].revents == 0) continue;
      if (in && in->write && watched[i].fd == in->write.get()) {
        // A child that stops reading its input only loses the rest of it.
        if (!feed(in->write.get(), pending) || pending.empty()) in->write.reset();
        continue;
      }
      const bool isOut = watched[i].fd == out->read.get();
      const ssize_t n = ::read(watched[i].fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        (isOut ? out->read : err->read).reset();
        continue;
      }
      (isOut ? result.out : result.err).append(chunk.data(), static_cast<std::size_t>(n));
    }
  }
  // Waiting comes after the draining, since a child blocked on a full pipe cannot exit.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by signal 9 gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Repaired as a whole, because a chunk boundary may split a multi-byte character.
  result.out = ContainText::repairUTF8(result.out);
  result.err = ContainText::repairUTF8(result.err);
  return result;
}

}  // namespace vek::contain

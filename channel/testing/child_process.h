// A program run as a child of the test, with its standard output readable line by
// line, for the tests that need a real second process on the other end.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vek::channel::testing {

class ChildProcess {
 public:
  // Runs `program` with `arguments` (argv[0] is the program), its standard error
  // read together with its output when `withStandardError`; invalid when it cannot
  // be started.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments, bool withStandardError = false);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child still running.
  ~ChildProcess();

  [[nodiscard]] bool valid() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // The next line of its standard output, without the line feed; none at its end.
  [[nodiscard]] std::optional<std::string> readLine();
  void kill(int signal);
  // Its exit status once it has ended; -signal when a signal ended it.
  int wait();

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string pending_;
  bool reaped_ = false;
};

// The path of the program this process runs.
std::string ownExecutable();

}  // namespace vek::channel::testing

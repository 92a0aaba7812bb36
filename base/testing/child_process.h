// ChildProcess: a real program run as a child of a test, for the tests that need
// a second process at the other end: its standard input and output are pipes to
// the test, and it never outlives the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/unique_fd.h"

namespace vek::base::testing {

struct ChildOptions {
  // argv[0] as the program sees it; the program's path when none.
  std::optional<std::string> zeroth;
  // Standard error goes into the same pipe as standard output.
  bool withStandardError = false;
};

class ChildProcess {
 public:
  // Runs `program` with `arguments` after argv[0]; invalid when it cannot be started.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments, ChildOptions options = {});
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes its input, then kills and reaps it if it still has not been reaped.
  ~ChildProcess();

  [[nodiscard]] bool valid() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // The next line of its standard output, without the line feed; else "end of
  // output".
  [[nodiscard]] Expected<std::string, std::string> readLine();
  // The same, or "no line within N ms" when no whole line has come within
  // `within`: for a test that must not hang on a child that never answers.
  [[nodiscard]] Expected<std::string, std::string> readLine(std::chrono::milliseconds within);
  // Writes `text` to its standard input; false once it no longer reads it.
  bool send(std::string_view text);
  // Ends its standard input, which a program that reads it takes as the end.
  void closeInput();
  void kill(int signal);
  // Reaps it: its exit status, or -signal when a signal ended it.
  int wait();
  // Waits until it has ended but leaves it unreaped, a zombie whose pid stays taken.
  void waitUntilEnded();

 private:
  pid_t pid_ = -1;
  UniqueFd input_;
  UniqueFd output_;
  std::string pending_;
  bool reaped_ = false;
};

}  // namespace vek::base::testing

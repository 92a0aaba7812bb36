// ThreadLimit: this process held to the threads it has, for tests of what a
// service does when no thread is to be had. It puts the process into a pids
// control group of its own whose limit is the process's present thread count, so
// that the next thread or process it tries to make fails with EAGAIN; ending the
// object moves the process back and removes the group.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/expected.h"

namespace vek::base::testing {

class ThreadLimit {
 public:
  // In force from here, or why it cannot be (for a skip message): it needs root
  // and the pids controller at /sys/fs/cgroup/pids.
  [[nodiscard]] static Expected<std::unique_ptr<ThreadLimit>, std::string> impose();

  ThreadLimit(const ThreadLimit&) = delete;
  ThreadLimit& operator=(const ThreadLimit&) = delete;
  ~ThreadLimit();

 private:
  explicit ThreadLimit(std::filesystem::path group) : group_(std::move(group)) {}
  std::filesystem::path group_;
};

}  // namespace vek::base::testing

#include "base/testing/thread_limit.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

#include "base/file_io.h"

namespace vek::base::testing {

namespace {

const std::filesystem::path pids = "/sys/fs/cgroup/pids";

// The threads of this process, from its status text.
long threads() {
  const auto status = readFile<std::string>("/proc/self/status", 1 << 20);
  if (!status) return -1;
  const auto at = status->find("\nThreads:");
  return at == std::string::npos ? -1 : std::stol(status->substr(at + 9));
}

// Writes `text` to a control file of the group; true when the kernel took it.
bool put(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file);
  out << text << std::flush;
  return out.good();
}

}  // namespace

Expected<std::unique_ptr<ThreadLimit>, std::string> ThreadLimit::impose() {
  const auto group = pids / ("vek-thread-limit-" + std::to_string(::getpid()));
  std::error_code failed;
  if (!std::filesystem::exists(pids / "cgroup.procs") || !std::filesystem::create_directory(group, failed)) {
    return Unexpected(std::string("no pids cgroup to limit this process with"));
  }
  std::unique_ptr<ThreadLimit> limit(new ThreadLimit(group));
  const long now = threads();
  if (now <= 0 || !put(group / "pids.max", std::to_string(now)) ||
      !put(group / "cgroup.procs", std::to_string(::getpid()))) {
    return Unexpected(std::string("cannot limit this process's threads"));
  }
  // A thread that was ending as the count was read leaves room for one more once
  // it is gone: follow the group's own count down until it holds still.
  long held = now;
  for (int quiet = 0; quiet < 5;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto current = readFile<std::string>((group / "pids.current").string(), 64);
    const long count = current ? std::stol(*current) : held;
    if (count < held && put(group / "pids.max", std::to_string(count))) {
      held = count;
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return limit;
}

ThreadLimit::~ThreadLimit() {
  (void)put(pids / "cgroup.procs", std::to_string(::getpid()));
  std::error_code failed;
  std::filesystem::remove(group_, failed);
}

}  // namespace vek::base::testing

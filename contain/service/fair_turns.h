// FairTurns: the order in which the containment helper's serial work queue takes
// its work. Each piece of work belongs to the caller it is done for (its process,
// one connection; 0 for the helper's own heartbeats, -1 for a call without caller);
// the queue takes the callers in rotation, one piece of each in its turn, in the
// order each caller's pieces came. So no caller can delay another's answer by more
// than one piece of work, however much it sends; the channel bounds what one
// connection has in progress besides.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

namespace vek::contain {

class FairTurns {
 public:
  using Task = std::function<void()>;

  // Adds `task` at the end of the pieces of the caller `callerPID`. Any thread.
  void add(std::int32_t callerPID, Task task);
  // The next piece of work in rotation, taken off; empty when there is none. Any
  // thread; one taken for each added.
  [[nodiscard]] Task next();

 private:
  std::mutex mutex_;
  std::map<std::int32_t, std::deque<Task>> waiting_;  // only callers with work
  std::deque<std::int32_t> rotation_;                 // each caller with work, once
};

}  // namespace vek::contain

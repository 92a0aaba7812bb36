// RunLoop: a program's main loop, which runs queued tasks and repeating timers
// until the process is told to stop; RepeatingTimer: an action on a run loop at a
// fixed interval.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <thread>

#include "base/unique_fd.h"

namespace vek::base {

// Blocks `signals` for the calling thread and every thread it starts afterwards, so
// that they wait for a run loop instead of ending the process. Call it first thing
// in `main`, before any thread exists. False when the system refuses.
[[nodiscard]] bool blockSignals(std::span<const int> signals);

// Runs queued tasks and due timers on the thread that calls `run`. A helper's
// `main` blocks its stop signals before it starts any thread (blockSignals),
// builds its services, then runs the loop until SIGTERM or SIGINT.
class RunLoop {
 public:
  using Clock = std::chrono::steady_clock;

  RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;
  ~RunLoop();

  // Queues `task` for the loop's thread, after every task queued before it; any
  // thread. Tasks queued while the loop is not running wait for the next `run`.
  void perform(std::function<void()> task);

  // Makes `run` return once the task or timer action in progress has finished; any
  // thread. A stop before `run` makes the next `run` return at once.
  void stop();

  // Runs tasks and due timers on the calling thread until `stop`, or until one of
  // `stopSignals` arrives for the process. Those signals must be blocked in every
  // thread (blockSignals); otherwise false is returned at once. True when stopped.
  [[nodiscard]] bool run(std::span<const int> stopSignals = {});

 private:
  friend class RepeatingTimer;
  struct Timer {
    Clock::time_point due;
    Clock::duration interval;
    std::function<void()> action;
  };

  std::uint64_t addTimer(Clock::duration interval, std::function<void()> action);
  // After it returns the timer's action is not running and never runs again, unless
  // it is called from that action itself.
  void cancelTimer(std::uint64_t id);
  void wakeUp();

  std::mutex mutex_;
  std::condition_variable actionDone_;
  std::deque<std::function<void()>> tasks_;
  std::map<std::uint64_t, Timer> timers_;
  std::uint64_t nextTimer_ = 1;
  std::uint64_t firing_ = 0;  // the timer whose action runs now, 0 for none
  std::thread::id runner_;    // the thread inside `run`, if any
  bool stopRequested_ = false;
  UniqueFd wake_;             // an eventfd that interrupts the loop's wait
};

class RepeatingTimer {
 public:
  // Calls `action` on `loop`'s thread every `interval`, the first time one interval
  // from now, until the timer is destroyed. A firing that comes late (the loop was
  // busy) is not made up for: the next one is one interval after it. Precondition:
  // `interval` is positive and `loop` outlives the timer.
  RepeatingTimer(RunLoop& loop, std::chrono::nanoseconds interval, std::function<void()> action);
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;
  // After it returns the action is not running and never runs again (destroyed
  // from within its own action, the action runs to its end).
  ~RepeatingTimer();

 private:
  RunLoop& loop_;
  std::uint64_t id_;
};

}  // namespace vek::base

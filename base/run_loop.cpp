/*
 * Runs queued tasks, repeating timers and stop signals on one thread, which sleeps in ppoll until
 * something is due. Other threads change the shared state under mutex_ and then write to an
 * eventfd, whose counter keeps the wake-up even if it comes just before the sleep. Tasks and timer
 * actions run with the mutex released, so they may queue work, stop the loop or cancel timers.
 */
#include "base/run_loop.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>
#include <utility>

namespace vek::base {

namespace {

std::optional<sigset_t> signalSet(std::span<const int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : signals) {
    if (sigaddset(&set, signal) != 0) return std::nullopt;
  }
  return set;
}

// Overdue times become zero, as ppoll rejects a negative timeout; 1.5 s gives tv_sec 1 and tv_nsec
// 500,000,000.
timespec toTimespec(RunLoop::Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(d, RunLoop::Clock::duration::zero()));
  return timespec{.tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000),
                  .tv_nsec = static_cast<long>(ns.count() % 1'000'000'000)};
}

}  // namespace

// Changes the calling thread's mask only. Threads it starts later inherit the mask, so call this
// before starting them.
bool blockSignals(std::span<const int> signals) {
  const auto set = signalSet(signals);
  return set && pthread_sigmask(SIG_BLOCK, &*set, nullptr) == 0;
}

RunLoop::RunLoop() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

RunLoop::~RunLoop() = default;

void RunLoop::wakeUp() {
  const std::uint64_t one = 1;
  // A full counter already means "wake up"; nothing is lost when this write fails.
  (void)!::write(wake_.get(), &one, sizeof one);
}

void RunLoop::perform(std::function<void()> task) {
  const std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  wakeUp();
}

void RunLoop::stop() {
  const std::lock_guard lock(mutex_);
  stopRequested_ = true;
  wakeUp();
}

bool RunLoop::run(std::span<const int> stopSignals) {
  UniqueFd signals;
  if (!stopSignals.empty()) {
    const auto set = signalSet(stopSignals);
    if (!set) return false;
    sigset_t blocked;
    if (pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0) return false;
    for (const int signal : stopSignals) {
      // An unblocked signal would end the process instead of the loop.
      if (sigismember(&blocked, signal) != 1) return false;
    }
    signals.reset(::signalfd(-1, &*set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals) return false;
  }

  std::unique_lock lock(mutex_);
  assert(runner_ == std::thread::id{} && "RunLoop::run is not reentrant");
  runner_ = std::this_thread::get_id();
  while (!stopRequested_) {
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      // Destroys the task's captures while the mutex is free, as their destructors may call the
      // loop.
      task = nullptr;
      lock.lock();
      continue;
    }

    const auto now = Clock::now();
    const auto next = std::min_element(timers_.begin(), timers_.end(),
                                       [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
    if (next != timers_.end() && next->second.due <= now) {
      Timer& timer = next->second;
      timer.due += timer.interval;
      // A timer less than one interval late keeps its rhythm; a later one drops the missed ticks.
      // With interval 10 and due 100, firing at 104 gives 110, firing at 135 gives 145.
      if (timer.due <= now) timer.due = now + timer.interval;
      firing_ = next->first;
      // A copy, so that the action may cancel its own timer while it runs.
      const std::function<void()> action = timer.action;
      lock.unlock();
      action();
      lock.lock();
      firing_ = 0;
      actionDone_.notify_all();
      continue;
    }

    const std::optional<timespec> timeout =
        next == timers_.end() ? std::nullopt : std::optional(toTimespec(next->second.due - now));
    lock.unlock();
    std::array<pollfd, 2> watched = {pollfd{.fd = wake_.get(), .events = POLLIN, .revents = 0},
                                     pollfd{.fd = signals.get(), .events = POLLIN, .revents = 0}};
    const int ready = ::ppoll(watched.data(), watched.size(), timeout ? &*timeout : nullptr, nullptr);
    lock.lock();
    // After a timeout or an interruption the next turn works out afresh what is due.
    if (ready <= 0) continue;
    // Resets the counter under the mutex: anything queued before this is seen on the next turn,
    // and later calls write again.
    std::uint64_t count = 0;
    (void)!::read(wake_.get(), &count, sizeof count);
    if (watched[1].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) break;
    }
  }
  // Cleared only on the way out, so a stop made before run ends that run at once. Tasks still
  // queued stay for the next run.
  stopRequested_ = false;
  runner_ = {};
  return true;
}

std::uint64_t RunLoop::addTimer(Clock::duration interval, std::function<void()> action) {
  const std::lock_guard lock(mutex_);
  const std::uint64_t id = nextTimer_++;
  timers_.emplace(id, Timer{.due = Clock::now() + interval, .interval = interval, .action = std::move(action)});
  wakeUp();
  return id;
}

void RunLoop::cancelTimer(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  // Released outside the lock: the action's captures may own things that use it.
  std::optional<Timer> removed;
  if (const auto found = timers_.find(id); found != timers_.end()) {
    removed = std::move(found->second);
    timers_.erase(found);
  }
  // Other threads wait out a running action, so it is over when this returns. On the loop's thread
  // the caller may be that action, and the wait would never end.
  if (runner_ != std::this_thread::get_id()) {
    actionDone_.wait(lock, [&] { return firing_ != id; });
  }
  // Being declared after lock, removed is destroyed first, so without this line the action would
  // be released with the mutex held.
  lock.unlock();
}

RepeatingTimer::RepeatingTimer(RunLoop& loop, std::chrono::nanoseconds interval, std::function<void()> action)
    : loop_(loop), id_(loop.addTimer(std::chrono::duration_cast<RunLoop::Clock::duration>(interval), std::move(action))) {
  assert(interval > std::chrono::nanoseconds::zero());
}

RepeatingTimer::~RepeatingTimer() { loop_.cancelTimer(id_); }

}  // namespace vek::base

/*
 * Runs an epoll loop on a set of threads, each taking one event at a time and handing it to the
 * watch registered under the event's id. Events are one-shot: after one, a descriptor stays quiet
 * until it is armed again, for a watch through rearm(). Posted tasks and the regular tick go
 * through descriptors of the loop's own, while slow work has separate threads that take turns
 * between keys. Everything shared sits in State, which each thread co-owns, so a loop can be
 * destroyed even from one of its own threads.
 */
#include "channel/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/named_thread.h"
#include "base/unique_fd.h"

namespace vek::channel {

using base::Expected;
using base::Unexpected;

namespace {

// Ids of the loop's own descriptors; watches get ids above them, never reused.
constexpr EventLoop::WatchId stopId = 1;
constexpr EventLoop::WatchId tasksId = 2;
constexpr EventLoop::WatchId tickId = 3;
// The gap above the loop's own ids keeps a watch's event from being taken for a stop, task or tick
// event in waitLoop().
constexpr EventLoop::WatchId firstWatchId = 16;

// Set once at the start of each loop or slow thread; isCurrent() compares it to tell whether the
// caller runs on this loop.
thread_local const EventLoop::State* currentLoop = nullptr;

// One read takes the whole count of an eventfd or timerfd, so several posts or missed ticks fold
// into one wake-up. Both are non-blocking, so with nothing to read it returns at once.
void drainCounter(int fd) {
  std::uint64_t count = 0;
  (void)!::read(fd, &count, sizeof count);
}

}  // namespace

struct EventLoop::State {
  base::UniqueFd epoll;
  base::UniqueFd stop;   // level-triggered: once written, wakes every thread
  base::UniqueFd tasks;  // one-shot: one thread at a time runs the posted tasks
  base::UniqueFd timer;
  std::atomic<bool> stopping{false};

  std::mutex mutex;  // the watches
  struct Entry {
    int fd = -1;
    std::shared_ptr<Watch> watch;
  };
  std::unordered_map<WatchId, Entry> watches;
  WatchId nextId = firstWatchId;

  std::mutex taskMutex;
  std::deque<std::function<void()>> posted;

  std::mutex slowMutex;
  std::condition_variable slowReady;
  // A key has an entry here exactly while it has waiting tasks, and is then in the turns once.
  // slowLoop() relies on this when it takes the front of a queue without checking that it is
  // there.
  std::map<std::uint32_t, std::deque<std::function<void()>>> slowQueues;
  std::deque<std::uint32_t> turns;  // keys with tasks, in the order they are served

  std::mutex threadMutex;
  std::vector<base::NamedThread> threads;

  // Adds or changes a descriptor with EPOLLONESHOT set, so that after one event no other thread
  // gets another until it is armed again with EPOLL_CTL_MOD.
  bool arm(int fd, WatchId id, std::uint32_t events, int operation) const {
    epoll_event event{};
    event.events = events | EPOLLONESHOT;
    event.data.u64 = id;
    return ::epoll_ctl(epoll.get(), operation, fd, &event) == 0;
  }

  // The returned reference keeps the watch alive after the lock is gone, so a watch can still get
  // a call that was under way when another thread unwatched it.
  std::shared_ptr<Watch> find(WatchId id) {
    const std::lock_guard lock(mutex);
    const auto found = watches.find(id);
    return found == watches.end() ? nullptr : found->second.watch;
  }

  void runPosted() {
    // Drained before the queue is read: a task posted later raises the counter again, so even if
    // this run misses it, arming at the end reports it at once. Draining last could wipe out that
    // signal and leave the task waiting.
    drainCounter(tasks.get());
    while (true) {
      std::function<void()> task;
      {
        const std::lock_guard lock(taskMutex);
        if (posted.empty()) break;
        task = std::move(posted.front());
        posted.pop_front();
      }
      // Runs without the lock, so a task may itself call post().
      task();
    }
    (void)arm(tasks.get(), tasksId, EPOLLIN, EPOLL_CTL_MOD);
  }

  void runTick() {
    drainCounter(timer.get());
    std::vector<std::shared_ptr<Watch>> all;
    {
      const std::lock_guard lock(mutex);
      all.reserve(watches.size());
      // Copied so that ticks run without the lock: a tick may call rearm() or unwatch(), which
      // take the same mutex, and the map may change meanwhile.
      for (const auto& [id, entry] : watches) all.push_back(entry.watch);
    }
    const auto now = Clock::now();
    for (const auto& watch : all) watch->tick(now);
    (void)arm(timer.get(), tickId, EPOLLIN, EPOLL_CTL_MOD);
  }

  void waitLoop() {
    while (!stopping.load()) {
      epoll_event event{};
      const int n = ::epoll_wait(epoll.get(), &event, 1, -1);
      // An interrupted wait is tried again, after another look at the stop flag; any other error
      // ends this thread.
      if (n < 0 && errno != EINTR) return;
      if (n <= 0) continue;
      switch (event.data.u64) {
        // Leaves only the switch; the loop condition then sees the stop flag, which is set before
        // the descriptor is written.
        case stopId: break;
        case tasksId: runPosted(); break;
        case tickId: runTick(); break;
        default:
          if (const auto watch = find(event.data.u64)) watch->ready(event.events);
      }
    }
  }

  void slowLoop() {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock lock(slowMutex);
        // Stopping wins over waiting tasks: those still queued are dropped, not run.
        slowReady.wait(lock, [&] { return stopping.load() || !turns.empty(); });
        if (stopping.load()) return;
        const std::uint32_t key = turns.front();
        turns.pop_front();
        auto& queue = slowQueues[key];
        task = std::move(queue.front());
        queue.pop_front();
        if (queue.empty()) {
          slowQueues.erase(key);
        } else {
          // The key goes to the back, so one busy key cannot hold up the others. With a1, a2, a3
          // queued before b1, one thread runs a1, b1, a2, a3. As this happens before the task
          // runs, another thread may run the same key's next task at the same time.
          turns.push_back(key);
        }
      }
      task();
    }
  }
};

Expected<std::shared_ptr<EventLoop>, std::string> EventLoop::start(Options options) {
  auto state = std::make_shared<State>();
  state->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
  state->stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  state->tasks.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  state->timer.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!state->epoll || !state->stop || !state->tasks || !state->timer) {
    return Unexpected("cannot make the channel's event loop: " + std::string(std::strerror(errno)));
  }
  const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(options.tick);
  // Splits the period into whole seconds and the rest: 1500 ms becomes 1 s and 500,000,000 ns.
  const timespec every{.tv_sec = static_cast<time_t>(period.count() / 1'000'000'000),
                       .tv_nsec = static_cast<long>(period.count() % 1'000'000'000)};
  const itimerspec schedule{.it_interval = every, .it_value = every};
  epoll_event stopEvent{};
  // Added without arm(), since one-shot would wake a single thread. Nobody reads this descriptor,
  // so it stays readable until every waiting thread has seen it.
  stopEvent.events = EPOLLIN;
  stopEvent.data.u64 = stopId;
  if (::timerfd_settime(state->timer.get(), 0, &schedule, nullptr) != 0 ||
      ::epoll_ctl(state->epoll.get(), EPOLL_CTL_ADD, state->stop.get(), &stopEvent) != 0 ||
      !state->arm(state->tasks.get(), tasksId, EPOLLIN, EPOLL_CTL_ADD) ||
      !state->arm(state->timer.get(), tickId, EPOLLIN, EPOLL_CTL_ADD)) {
    return Unexpected("cannot make the channel's event loop: " + std::string(std::strerror(errno)));
  }

  // Made before the threads, so that on a failed return below its destructor stops those already
  // running.
  std::shared_ptr<EventLoop> loop(new EventLoop(state));
  auto startThreads = [&](std::size_t count, const std::string& name, void (State::*body)()) {
    std::size_t made = 0;
    for (std::size_t i = 0; i < count; ++i) {
      try {
        const std::lock_guard lock(state->threadMutex);
        state->threads.emplace_back(name, [state, body] {
          currentLoop = state.get();
          ((*state).*body)();
        });
        ++made;
      } catch (const std::exception&) {
        // Fewer threads serve as well, only slower.
      }
    }
    return made;
  };
  if (startThreads(options.threads, options.name, &State::waitLoop) == 0) {
    return Unexpected(std::string("cannot start a thread for the channel"));
  }
  if (options.slowThreads > 0 && startThreads(options.slowThreads, options.name + "-slow", &State::slowLoop) == 0) {
    return Unexpected(std::string("cannot start a thread for the channel's checks"));
  }
  return loop;
}

EventLoop::EventLoop(std::shared_ptr<State> state) : state_(std::move(state)) {}

EventLoop::~EventLoop() {
  state_->stopping.store(true);
  // Wakes the threads in epoll_wait(); those waiting for slow work need the condition variable
  // instead. The flag is already set, so whoever wakes sees it.
  const std::uint64_t one = 1;
  (void)!::write(state_->stop.get(), &one, sizeof one);
  {
    // Taking the lock after setting the flag closes the gap between a slow thread's check and its
    // wait, in which the notification would be lost.
    const std::lock_guard lock(state_->slowMutex);
    state_->slowReady.notify_all();
  }
  std::vector<base::NamedThread> threads;
  {
    const std::lock_guard lock(state_->threadMutex);
    threads.swap(state_->threads);
  }
  // A loop thread cannot wait for itself or its siblings (one may wait for what it
  // holds): they end on their own, each holding the state it still uses.
  const bool fromLoop = isCurrent();
  for (auto& thread : threads) {
    if (fromLoop) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

std::optional<EventLoop::WatchId> EventLoop::watch(int fd, std::shared_ptr<Watch> watch, std::uint32_t events) {
  const std::lock_guard lock(state_->mutex);
  const WatchId id = state_->nextId++;
  // Entered before the descriptor is armed and under the lock, so an event that fires at once
  // finds its watch: find() waits for this lock. If arming fails, the entry is taken out again and
  // the caller gets no id.
  state_->watches.emplace(id, State::Entry{.fd = fd, .watch = std::move(watch)});
  if (!state_->arm(fd, id, events, EPOLL_CTL_ADD)) {
    state_->watches.erase(id);
    return std::nullopt;
  }
  return id;
}

void EventLoop::rearm(WatchId id, std::uint32_t events) {
  const std::lock_guard lock(state_->mutex);
  const auto found = state_->watches.find(id);
  // An id that is already unwatched is ignored, so a handler may rearm without knowing whether
  // another thread has ended the watch.
  if (found == state_->watches.end()) return;
  // The descriptor is the watch's own: it stays open while the watch is held, so
  // the number cannot have gone to another descriptor.
  (void)state_->arm(found->second.fd, id, events, EPOLL_CTL_MOD);
}

void EventLoop::unwatch(WatchId id) {
  // Declared before the lock and so destroyed after it is released: if this was the last
  // reference, the watch's destructor runs without the mutex and may call the loop again.
  std::shared_ptr<Watch> gone;
  const std::lock_guard lock(state_->mutex);
  const auto found = state_->watches.find(id);
  if (found == state_->watches.end()) return;
  (void)::epoll_ctl(state_->epoll.get(), EPOLL_CTL_DEL, found->second.fd, nullptr);
  gone = std::move(found->second.watch);
  state_->watches.erase(found);
}

void EventLoop::post(std::function<void()> task) {
  {
    const std::lock_guard lock(state_->taskMutex);
    state_->posted.push_back(std::move(task));
  }
  // Written after the task is in the queue, so the thread it wakes finds it there.
  const std::uint64_t one = 1;
  (void)!::write(state_->tasks.get(), &one, sizeof one);
}

void EventLoop::slowWork(std::uint32_t key, std::function<void()> task) {
  const std::lock_guard lock(state_->slowMutex);
  auto& queue = state_->slowQueues[key];
  // An empty queue means that the key is new or has just run out, so it needs a turn; otherwise it
  // is already waiting for one, and a second entry would outlast its tasks.
  if (queue.empty()) state_->turns.push_back(key);
  queue.push_back(std::move(task));
  state_->slowReady.notify_one();
}

// True on the slow threads as well, so the destructor detaches instead of joining when a slow task
// lets go of the loop last.
bool EventLoop::isCurrent() const { return currentLoop == state_.get(); }

}  // namespace vek::channel

// EventLoop: the channel's threads. A small fixed set of threads waits on one
// epoll instance for every descriptor the channel watches (a listener, its
// connections, the sockets of a client); a few more threads do slow work that must
// not hold up the rest (checking a caller's code), taking turns between the users
// that asked for it. The set is fixed when the loop starts: no caller can make
// the process create a thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/expected.h"

namespace vek::channel {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // Something with a descriptor the loop waits on.
  class Watch {
   public:
    virtual ~Watch() = default;
    // The events that fired. A watch is armed for one delivery at a time: until it
    // calls rearm, no other thread is given its events, so ready() never runs twice
    // at once for one watch.
    virtual void ready(std::uint32_t events) = 0;
    // Called a few times a second on a loop thread, concurrently with ready(), to
    // enforce deadlines; must not wait.
    virtual void tick(Clock::time_point now) = 0;
  };

  struct Options {
    std::string name = "vek-channel";
    std::size_t threads = 1;      // waiting on the epoll instance
    std::size_t slowThreads = 0;  // for slowWork
    std::chrono::milliseconds tick{250};
  };

  // A running loop; or why not (no epoll instance, not one thread could be made).
  // A thread that cannot be made leaves the loop with fewer.
  [[nodiscard]] static base::Expected<std::shared_ptr<EventLoop>, std::string> start(Options options);

  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  // Stops the threads; tasks not yet run are dropped. May run on a loop thread.
  ~EventLoop();

  using WatchId = std::uint64_t;
  // Waits for `events` (EPOLLIN, EPOLLOUT, ...) on `fd` for `watch`, which the loop
  // holds until unwatch. None when the kernel refuses (out of memory).
  [[nodiscard]] std::optional<WatchId> watch(int fd, std::shared_ptr<Watch> watch, std::uint32_t events);
  // Arms the watch again for `events`; nothing once it has been unwatched.
  void rearm(WatchId id, std::uint32_t events);
  // Stops waiting on the watch's descriptor and lets go of the watch. Call from
  // its own ready() or for a watch that is not armed; the descriptor must still
  // be open.
  void unwatch(WatchId id);

  // Runs `task` on a loop thread; tasks run one at a time, in the order posted.
  void post(std::function<void()> task);
  // Runs `task` on a slow-work thread, taking turns between keys (users) so that
  // no key's tasks hold up another's for more than one task each.
  // Precondition: started with slowThreads > 0.
  void slowWork(std::uint32_t key, std::function<void()> task);

  // True on one of this loop's threads (epoll or slow-work).
  [[nodiscard]] bool isCurrent() const;

  struct State;

 private:
  explicit EventLoop(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace vek::channel

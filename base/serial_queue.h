// SerialQueue: a named work queue with one worker thread that runs its tasks one at
// a time, in the order they were queued. A service that touches its state only
// from its queue needs no other lock for it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/named_thread.h"

namespace vek::base {

// The worker thread is named after the label (its first 15 bytes). Tasks may
// queue further tasks, and may drop the last handle on their own queue.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;
  // Runs every task already queued, then ends the worker. From another thread it
  // returns once the last task has finished; from a task of this queue it returns
  // at once and the worker finishes the rest on its own.
  ~SerialQueue();

  [[nodiscard]] const std::string& label() const { return label_; }

  // Queues `task` to run after every task queued before it; any thread.
  void async(std::function<void()> task);
  // Queues `task` and waits until it has run. Precondition: not called from a task
  // of this queue, which would wait for itself.
  void sync(std::function<void()> task);
  // True on the queue's worker thread.
  [[nodiscard]] bool isCurrent() const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool closing = false;
  };
  static void work(const std::shared_ptr<State>& state);

  std::string label_;
  // Shared with the worker so that it outlives this handle when the queue is
  // dropped from one of its own tasks.
  std::shared_ptr<State> state_;
  NamedThread worker_;
};

}  // namespace vek::base

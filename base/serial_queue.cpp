#include "base/serial_queue.h"

#include <utility>

namespace vek::base {

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()), worker_(label_, [state = state_] { work(state); }) {}

SerialQueue::~SerialQueue() {
  {
    const std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->wake.notify_one();
  // worker_'s destructor joins, or detaches when this runs on the worker itself.
}

void SerialQueue::work(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  while (true) {
    state->wake.wait(lock, [&] { return state->closing || !state->tasks.empty(); });
    if (state->tasks.empty()) return;  // closing, and nothing left to run
    std::function<void()> task = std::move(state->tasks.front());
    state->tasks.pop_front();
    lock.unlock();
    task();
    // The task's captures die before the next one starts, outside the lock.
    task = nullptr;
    lock.lock();
  }
}

void SerialQueue::async(std::function<void()> task) {
  {
    const std::lock_guard lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
  }
  state_->wake.notify_one();
}

void SerialQueue::sync(std::function<void()> task) {
  std::mutex doneMutex;
  std::condition_variable doneSignal;
  bool done = false;
  async([&] {
    task();
    const std::lock_guard lock(doneMutex);
    done = true;
    doneSignal.notify_one();
  });
  std::unique_lock lock(doneMutex);
  doneSignal.wait(lock, [&] { return done; });
}

bool SerialQueue::isCurrent() const { return worker_.id() == std::this_thread::get_id(); }

}  // namespace vek::base

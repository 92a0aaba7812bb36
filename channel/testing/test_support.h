// Small pieces the channel's tests share: a way to wait
// for something another thread does without ever waiting for ever, and the one
// answer a request gets.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/connection.h"

namespace vek::channel::testing {

// Counts events from any thread; waiting gives up after a generous bound so that a
// broken test fails instead of hanging (the bound is a guard, not a measurement).
class Events {
 public:
  void add() {
    const std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  [[nodiscard]] int count() const {
    const std::lock_guard lock(mutex_);
    return count_;
  }
  // True once at least `n` events have happened.
  [[nodiscard]] bool waitFor(int n = 1) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ >= n; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int count_ = 0;
};

// What one request came back with: the reply's values or the error, and how many
// answers arrived in all (one, always).
struct Outcome {
  Events done;
  std::mutex mutex;
  std::optional<std::vector<Value>> values;
  std::optional<ChannelError> error;
  int calls = 0;

  ReplyHandler onReply() {
    return [this](std::vector<Value> v) {
      {
        const std::lock_guard lock(mutex);
        values = std::move(v);
        ++calls;
      }
      done.add();
    };
  }
  ErrorHandler onError() {
    return [this](const ChannelError& e) {
      {
        const std::lock_guard lock(mutex);
        error = e;
        ++calls;
      }
      done.add();
    };
  }
};

// Sends `selector` with `arguments` and waits for its one answer.
inline void request(const std::shared_ptr<Connection>& connection, std::string_view selector,
                    std::vector<Value> arguments, Outcome& outcome) {
  connection->remoteObjectProxyWithErrorHandler(outcome.onError())
      .send(std::string(selector), std::move(arguments), outcome.onReply());
  ASSERT_TRUE(outcome.done.waitFor());
}

}  // namespace vek::channel::testing

#include "base/run_loop.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace vek::base {
namespace {

using namespace std::chrono_literals;

TEST(RunLoop, RunsQueuedTasksInOrderOnTheRunningThreadUntilStopped) {
  RunLoop loop;
  std::vector<int> order;
  const auto runner = std::this_thread::get_id();
  bool onRunner = true;
  loop.perform([&] { order.push_back(1); });  // queued before run: waits for it
  std::thread other([&] {
    loop.perform([&] { order.push_back(2); });
    loop.perform([&] {
      onRunner = onRunner && std::this_thread::get_id() == runner;
      order.push_back(3);
      loop.stop();
    });
  });
  EXPECT_TRUE(loop.run());
  other.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(onRunner);
}

TEST(RunLoop, StopFromAnotherThreadEndsAnIdleLoop) {
  RunLoop loop;
  std::thread stopper([&] { loop.stop(); });
  EXPECT_TRUE(loop.run());
  stopper.join();
}

TEST(RunLoop, EndsWhenTheProcessIsToldToStop) {
  const std::array<int, 1> stopSignals = {SIGUSR2};
  RunLoop loop;
  // Not blocked yet: the loop refuses rather than let the signal end the process.
  EXPECT_FALSE(loop.run(stopSignals));

  ASSERT_TRUE(blockSignals(stopSignals));
  // Aimed at the loop's thread: other tests of this program may have left threads
  // that do not block the signal, which a signal to the whole process could hit.
  const pthread_t runner = pthread_self();
  std::thread sender([&] { loop.perform([runner] { pthread_kill(runner, SIGUSR2); }); });
  EXPECT_TRUE(loop.run(stopSignals));
  sender.join();
}

TEST(RepeatingTimer, FiresOnTheLoopUntilDestroyed) {
  RunLoop loop;
  int fired = 0;
  std::optional<RepeatingTimer> timer;
  timer.emplace(loop, 1ms, [&] {
    if (++fired == 3) {
      timer.reset();  // from within its own action
      loop.perform([&] { loop.stop(); });
    }
  });
  EXPECT_TRUE(loop.run());
  EXPECT_EQ(fired, 3);
}

TEST(RepeatingTimer, DestructionWaitsForAnActionInProgress) {
  RunLoop loop;
  std::promise<void> entered;
  auto inAction = entered.get_future();
  std::atomic<bool> actionFinished{false};
  std::atomic<bool> enteredOnce{false};
  auto timer = std::make_unique<RepeatingTimer>(loop, 1ms, [&] {
    if (enteredOnce.exchange(true)) return;
    entered.set_value();
    std::this_thread::sleep_for(20ms);  // long enough that destruction overlaps it
    actionFinished = true;
  });
  std::thread runner([&] { (void)loop.run(); });
  inAction.wait();
  timer.reset();
  EXPECT_TRUE(actionFinished);
  loop.stop();
  runner.join();
}

}  // namespace
}  // namespace vek::base

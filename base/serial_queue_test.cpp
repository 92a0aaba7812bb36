/*
 * Exercises the queue through tasks that record into plain locals of the test, with no lock of
 * their own: they rely on the one worker for exclusion and on `sync`, the destructor's join or a
 * future before the test reads them. Shared futures act as gates that hold the worker in a task
 * until the test has queued what should follow.
 */
#include "base/serial_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace vek::base {
namespace {

TEST(SerialQueue, RunsTasksOneAtATimeInOrderOnItsNamedThread) {
  SerialQueue queue("com.vek.test.serial");
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::string name;
  int running = 0;
  int overlaps = 0;
  // Queued from several threads at once; each thread's own tasks stay in order.
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 100; ++i) {
        // The value carries its producer and position: task 37 of producer 2 pushes 2037, which
        // the check below splits into 2 and 37.
        queue.async([&, value = p * 1000 + i] {
          if (++running != 1) ++overlaps;
          order.push_back(value);
          threads.insert(std::this_thread::get_id());
          name = currentThreadName();
          --running;
        });
      }
    });
  }
  for (auto& t : producers) t.join();
  // All producers have been joined, so this empty task is last in line; once it returns, all 400
  // have run.
  queue.sync([] {});
  EXPECT_EQ(order.size(), 400u);
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(name, "com.vek.test.se");
  for (int p = 0; p < 4; ++p) {
    SCOPED_TRACE(p);
    std::vector<int> own;
    for (const int v : order) {
      if (v / 1000 == p) own.push_back(v % 1000);
    }
    EXPECT_TRUE(std::is_sorted(own.begin(), own.end()));
  }
}

TEST(SerialQueue, DestructionRunsWhatIsQueuedFirst) {
  std::vector<int> ran;
  {
    SerialQueue queue("drain");
    std::promise<void> release;
    auto gate = release.get_future().share();
    queue.async([gate] { gate.wait(); });
    for (int i = 0; i < 5; ++i) queue.async([&ran, i] { ran.push_back(i); });
    release.set_value();
  }
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(SerialQueue, ATaskMayDropTheLastHandleOnItsOwnQueue) {
  auto queue = std::make_shared<SerialQueue>("self-drop");
  std::promise<void> queued;
  std::promise<void> done;
  auto finished = done.get_future();
  // The gate keeps this task from resetting `queue` while the test's thread still needs the
  // pointer to queue the second task.
  queue->async([&queue, gate = queued.get_future().share()] {
    gate.wait();
    EXPECT_TRUE(queue->isCurrent());
    queue.reset();
  });
  // Queued behind the dropping task: the worker still runs it.
  queue->async([&done] { done.set_value(); });
  queued.set_value();
  finished.wait();
  EXPECT_EQ(queue, nullptr);
}

}  // namespace
}  // namespace vek::base

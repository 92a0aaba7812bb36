/*
 * Exercises the receiver from the delivering side and through its accessors: when the callback
 * runs, what it is given, which end reason remains and whether the counts add up across threads.
 * Callbacks run on the thread that calls deliver, so the single-threaded tests can check their
 * results as soon as it returns.
 */
#include "ear/client/relay_sink_receiver.h"

#include <gtest/gtest.h>

#include <thread>

#include "ear/testing/frames.h"

namespace vek::ear {
namespace {

using testing::Bytes;

TEST(RelaySinkReceiver, HandsOneBatchPerBufferOutsideTheLock) {
  std::vector<std::size_t> batches;
  // Declared before it is assigned because the callback captures it by reference and reads it only
  // during a delivery, when it is already set.
  std::shared_ptr<RelaySinkReceiver> sink;
  sink = std::make_shared<RelaySinkReceiver>(std::set<std::uint64_t>{}, [&](FrameBatch batch) {
    // Reading the accessors here would deadlock if the callback ran under the lock.
    EXPECT_EQ(sink->deliveredFrames(), static_cast<std::int64_t>(batch.size()));
    EXPECT_TRUE(sink->fullEar());
    batches.push_back(batch.size());
  });
  const std::vector<Bytes> frames = {testing::tcpFrame(64), testing::tcpFrame(64), testing::tcpFrame(64)};
  sink->deliver(testing::captureBuffer(frames));
  EXPECT_EQ(batches, std::vector<std::size_t>{3});
}

TEST(RelaySinkReceiver, CallsNothingForABufferWithoutDecodableFrames) {
  int calls = 0;
  RelaySinkReceiver sink({}, [&](FrameBatch) { ++calls; });
  // The empty buffer counts as a buffer but adds no undecodable frame; the runt below adds both,
  // giving 2 and 1.
  sink.deliver({});
  const std::vector<Bytes> runts = {Bytes(5, 0)};
  sink.deliver(testing::captureBuffer(runts));
  EXPECT_EQ(calls, 0);
  const auto counters = sink.counters();
  EXPECT_EQ(counters.buffers, 2);
  EXPECT_EQ(counters.undecodableFrames, 1);
  EXPECT_EQ(sink.deliveredFrames(), 0);
  EXPECT_FALSE(sink.fullEar());
}

TEST(RelaySinkReceiver, KeepsTheLastEndReason) {
  // A null callback is accepted and becomes an empty std::function.
  RelaySinkReceiver sink({}, nullptr);
  EXPECT_EQ(sink.endedReason(), std::nullopt);
  sink.relayEnded("first");
  sink.relayEnded("second");
  EXPECT_EQ(sink.endedReason(), "second");
}

TEST(RelaySinkReceiver, CountsStayConsistentUnderConcurrentDelivery) {
  // Atomic because the callback runs outside the receiver's lock, on four threads at once.
  std::atomic<std::int64_t> delivered{0};
  RelaySinkReceiver sink({}, [&](FrameBatch batch) { delivered += static_cast<std::int64_t>(batch.size()); });
  const std::vector<Bytes> frames(10, testing::tcpFrame(64));
  const Bytes buffer = testing::captureBuffer(frames);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // deliver consumes its argument, so each call gets its own copy of the shared buffer.
        sink.deliver(Bytes(buffer));
        (void)sink.fullEar();
      }
    });
  }
  // All threads must finish before the totals are read: 4 threads x 50 buffers x 10 frames is 2000
  // frames in 200 buffers.
  for (auto& t : threads) t.join();
  EXPECT_EQ(sink.deliveredFrames(), 4 * 50 * 10);
  EXPECT_EQ(delivered.load(), 4 * 50 * 10);
  EXPECT_EQ(sink.counters().buffers, 200);
}

}  // namespace
}  // namespace vek::ear

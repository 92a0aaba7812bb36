/*
 * Puts one lock around the pump and the end reason, and hands each non-empty batch to the callback
 * after releasing it.
 */
#include "ear/client/relay_sink_receiver.h"

namespace vek::ear {

RelaySinkReceiver::RelaySinkReceiver(std::set<std::uint64_t> ownMACs, OnFrames onFrames)
    : pump_(std::move(ownMACs)), onFrames_(std::move(onFrames)) {}

void RelaySinkReceiver::deliver(std::vector<std::uint8_t> buffer) {
  // Declared outside the locked block so that it outlives the guard.
  FrameBatch batch;
  {
    const std::lock_guard guard(lock_);
    batch = pump_.ingest(std::move(buffer));
  }
  // Calling an empty std::function would throw, hence the second test. Concurrent deliveries may
  // run the callback at the same time, and not necessarily in ingestion order.
  if (!batch.empty() && onFrames_) onFrames_(std::move(batch));
}

void RelaySinkReceiver::relayEnded(std::string reason) {
  const std::lock_guard guard(lock_);
  endedReason_ = std::move(reason);
}

bool RelaySinkReceiver::fullEar() const {
  const std::lock_guard guard(lock_);
  return pump_.level.isFull();
}

std::int64_t RelaySinkReceiver::deliveredFrames() const {
  const std::lock_guard guard(lock_);
  return pump_.frames;
}

std::optional<std::string> RelaySinkReceiver::endedReason() const {
  const std::lock_guard guard(lock_);
  return endedReason_;
}

RelayFramePump RelaySinkReceiver::counters() const {
  const std::lock_guard guard(lock_);
  return pump_;
}

}  // namespace vek::ear

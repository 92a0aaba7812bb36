// RelaySinkReceiver: the client's end of the relay. The connection facility calls
// `deliver` with each capture buffer and `relayEnded` when the service ends the
// relay; the application's threads read the counters.
//
// One lock guards the pump and the end reason. The batch of decoded frames of one
// buffer goes to `onFrames` outside the lock, on the delivering thread, so the
// callback may read the receiver's accessors. A buffer with no decodable frame
// calls nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ear/client/relay_frame_pump.h"

namespace vek::ear {

class RelaySinkReceiver {
 public:
  using OnFrames = std::function<void(FrameBatch)>;

  RelaySinkReceiver(std::set<std::uint64_t> ownMACs, OnFrames onFrames);
  RelaySinkReceiver(const RelaySinkReceiver&) = delete;
  RelaySinkReceiver& operator=(const RelaySinkReceiver&) = delete;

  // The payload of `deliverWithBuffer:`, taken over.
  void deliver(std::vector<std::uint8_t> buffer);
  // The payload of `relayEndedWithReason:`; a later end overwrites an earlier one.
  void relayEnded(std::string reason);

  bool fullEar() const;
  std::int64_t deliveredFrames() const;
  std::optional<std::string> endedReason() const;
  // A copy of the pump's counters and level, taken under the lock.
  RelayFramePump counters() const;

 private:
  mutable std::mutex lock_;
  RelayFramePump pump_;
  std::optional<std::string> endedReason_;
  const OnFrames onFrames_;
};

}  // namespace vek::ear

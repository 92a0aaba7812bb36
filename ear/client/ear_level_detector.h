// EarLevelDetector: tells a full ear (the capture sees unicast traffic between other
// machines) from a broadcast ear (broadcast, multicast and the host's own traffic).
//
// Only the outer Ethernet addresses count. One unicast frame whose destination and
// source are both not the host's own makes the ear full, and it stays full.
#pragma once

#include <cstdint>
#include <set>
#include <utility>

#include "ear/decode/decoded_frame.h"

namespace vek::ear {

struct EarLevelDetector {
  explicit EarLevelDetector(std::set<std::uint64_t> own = {}) : ownMACs(std::move(own)) {}

  bool sawThirdPartyUnicast = false;
  std::set<std::uint64_t> ownMACs;  // the host's interface addresses, as MAC raw values

  bool isFull() const { return sawThirdPartyUnicast; }

  void observe(const DecodedFrame& frame) {
    if (sawThirdPartyUnicast) return;
    const MAC dst = frame.ethernet.dst;
    const MAC src = frame.ethernet.src;
    if (dst.isMulticast()) return;
    if (ownMACs.contains(dst.raw) || ownMACs.contains(src.raw)) return;
    sawThirdPartyUnicast = true;
  }

  friend bool operator==(const EarLevelDetector&, const EarLevelDetector&) = default;
};

}  // namespace vek::ear

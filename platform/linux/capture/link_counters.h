// LinkCounters: how many frames an interface has received and sent, as its driver
// counts them, whatever any capture filter makes of them. The capture device takes
// what its interface saw from here, as a BPF device counts every frame it is shown
// before its filter.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/unique_fd.h"

namespace vek::platform {

struct LinkFrames {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;

  friend bool operator==(const LinkFrames&, const LinkFrames&) = default;
};

class LinkCounters {
 public:
  // A route socket of the calling thread's network namespace, which the counters
  // are then read in; none when the kernel refuses one.
  [[nodiscard]] static std::optional<LinkCounters> open();

  // The frame counters of the interface with index `interfaceIndex`; none when it
  // is gone or the kernel does not answer.
  [[nodiscard]] std::optional<LinkFrames> frames(int interfaceIndex);

  // The counters in the kernel's answer to a link statistics request (RTM_GETSTATS
  // with the 64-bit link counters); none for anything else, an error answer included.
  [[nodiscard]] static std::optional<LinkFrames> parseReply(std::span<const std::uint8_t> reply);

 private:
  explicit LinkCounters(base::UniqueFd socket) : socket_(std::move(socket)) {}

  base::UniqueFd socket_;
  std::uint32_t sequence_ = 0;
};

}  // namespace vek::platform

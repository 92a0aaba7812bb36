// RelayGovernor: the relay's rate cap. Within each one-second window at most 64
// capture buffers and 8 MiB are forwarded; a buffer over either limit is shed, and
// only its frames are counted (by a quick walk of the record headers).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

namespace vek::ear {

struct RelayGovernor {
  using Clock = std::chrono::steady_clock;

  static constexpr std::int64_t maxBuffers = 64;
  static constexpr std::int64_t maxBytes = 8388608;
  static constexpr Clock::duration window = std::chrono::seconds(1);

  Clock::time_point windowStart = Clock::time_point::min();  // the distant past
  std::int64_t buffers = 0;
  std::int64_t bytes = 0;

  // Starts a new window when the current one is a second old; then counts a buffer
  // of `size` bytes in and gives true, or gives false when it would pass either
  // limit (a refused buffer does not count against the window).
  [[nodiscard]] bool admit(std::int64_t size, Clock::time_point now);

  // The records in `buffer`, counted by their headers alone: from offset 0, while
  // at least a header's 18 bytes remain, one record per header whose length field
  // is at least 18, stepping on by the aligned header and capture lengths. A last
  // record cut short counts; nothing else is checked.
  [[nodiscard]] static std::uint32_t frameCount(std::span<const std::uint8_t> buffer);

  friend bool operator==(const RelayGovernor&, const RelayGovernor&) = default;
};

}  // namespace vek::ear

// Pcap files for tests: frames written with the capture times and lengths a case
// needs, through libpcap itself, so that the file is what a capture tool writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace vek::tools::testing {

struct PcapRecord {
  std::int64_t seconds = 0;
  std::int32_t microseconds = 0;
  std::vector<std::uint8_t> frame;
  std::uint32_t uncaptured = 0;  // wire bytes beyond the frame, cut off by the capture

  friend bool operator==(const PcapRecord&, const PcapRecord&) = default;
};

// Writes `records` in order as a pcap file of link type `linkType` (DLT_...);
// false when the file cannot be written.
[[nodiscard]] bool writePcap(const std::filesystem::path& path, int linkType, std::span<const PcapRecord> records);

}  // namespace vek::tools::testing

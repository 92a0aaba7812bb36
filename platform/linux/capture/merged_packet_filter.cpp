#include "platform/linux/capture/merged_packet_filter.h"

#include <algorithm>

namespace vek::platform {

namespace {

// Classic-BPF opcodes (linux/filter.h), kept here so the rewrite needs no kernel header.
constexpr std::uint16_t retConstant = 0x06;       // BPF_RET | BPF_K
constexpr std::uint16_t loadLength = 0x80;        // BPF_LD | BPF_W | BPF_LEN
constexpr std::uint16_t jumpIfGreater = 0x25;     // BPF_JMP | BPF_JGT | BPF_K
constexpr std::uint16_t jumpAlways = 0x05;        // BPF_JMP | BPF_JA
constexpr std::uint32_t wholePacket = UINT32_MAX;  // the kernel keeps at most the packet

}  // namespace

WholePacketFilter keepLongPacketsWhole(std::span<const ear::BPFInsn> rows) {
  std::vector<std::uint32_t> kept;
  for (const auto& row : rows) {
    if (row.code == retConstant && row.k != 0) kept.push_back(row.k);
  }
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());

  WholePacketFilter filter{.rows = {rows.begin(), rows.end()}, .snapLength = wholePacket};
  if (kept.empty()) return filter;
  filter.snapLength = kept.back();
  // One tail per length, after the program: the length decides what is kept.
  constexpr std::size_t tailRows = 4;
  const auto tailOf = [&](std::uint32_t k) {
    const auto at = static_cast<std::size_t>(std::lower_bound(kept.begin(), kept.end(), k) - kept.begin());
    return rows.size() + at * tailRows;
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (row.code != retConstant || row.k == 0) continue;
    // A jump's offset counts from the row after it; jumps only go forward.
    filter.rows[i] = {jumpAlways, 0, 0, static_cast<std::uint32_t>(tailOf(row.k) - i - 1)};
  }
  for (const std::uint32_t k : kept) {
    filter.rows.push_back({loadLength, 0, 0, 0});
    filter.rows.push_back({jumpIfGreater, 0, 1, k});
    filter.rows.push_back({retConstant, 0, 0, wholePacket});
    filter.rows.push_back({retConstant, 0, 0, k});
  }
  return filter;
}

}  // namespace vek::platform

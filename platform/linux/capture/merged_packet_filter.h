// The capture filter as the packet socket runs it: a packet longer than the filter's
// snap length is kept whole, because the kernel may have merged it from several wire
// frames, and the payload of its later segments lies past the snap length. The backend
// cuts every record it builds back to that length.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ear/capture/bpf_program.h"

namespace vek::platform {

struct WholePacketFilter {
  std::vector<ear::BPFInsn> rows;
  // The largest length the original program keeps: what each record is cut to. All
  // lengths when it keeps none by a constant (then nothing was changed).
  std::uint32_t snapLength = UINT32_MAX;
};

// `rows` with every "keep k bytes" return (k > 0) turned into "keep k bytes, or the
// whole packet when it is longer than k". A program that returns its accumulator keeps
// what the accumulator says, as before. The result adds four rows per distinct k and
// passes the kernel's checker whenever `rows` do.
[[nodiscard]] WholePacketFilter keepLongPacketsWhole(std::span<const ear::BPFInsn> rows);

}  // namespace vek::platform

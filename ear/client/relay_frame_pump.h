// RelayFramePump: capture buffers in, decoded frames out, with the client's counters.
//
// Each buffer is walked into records, each record's frame decoded; malformed buffers
// and undecodable frames are counted, never raised, and records found before a
// buffer's fault are still decoded. Not locked: its owner serialises access.
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <span>
#include <vector>

#include "ear/capture/bpf_record.h"
#include "ear/client/ear_level_detector.h"
#include "ear/decode/decoded_frame.h"

namespace vek::ear {

struct RecordFrame {
  BPFRecord record;
  DecodedFrame frame;

  friend bool operator==(const RecordFrame&, const RecordFrame&) = default;
};

struct RelayFramePump {
  explicit RelayFramePump(std::set<std::uint64_t> ownMACs = {}) : level(std::move(ownMACs)) {}

  std::int64_t buffers = 0;
  std::int64_t malformedBuffers = 0;
  std::int64_t undecodableFrames = 0;
  std::int64_t frames = 0;
  EarLevelDetector level;

  // The records of `buffer` that decoded, in buffer order, each with its frame.
  std::vector<RecordFrame> ingest(std::span<const std::uint8_t> buffer);

  friend bool operator==(const RelayFramePump&, const RelayFramePump&) = default;
};

}  // namespace vek::ear

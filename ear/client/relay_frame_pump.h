// RelayFramePump: capture buffers in, decoded frames out, with the client's counters.
//
// Each buffer is walked into records, each record's frame decoded; malformed buffers
// and undecodable frames are counted, never raised, and records found before a
// buffer's fault are still decoded. Not locked: its owner serialises access.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "ear/capture/bpf_record.h"
#include "ear/client/ear_level_detector.h"
#include "ear/decode/decoded_frame.h"

namespace vek::ear {

// One decoded record. `record.frame` views the bytes of the batch that holds it.
struct RecordFrame {
  // Built in place in a batch with a blank frame, which the pump then decodes into
  // where it lies; a constructor rather than an aggregate, as not every compiler of
  // the project builds aggregates from parentheses.
  explicit RecordFrame(const BPFRecordView& view) : record(view) {}

  BPFRecordView record;
  DecodedFrame frame;
};

// The decoded records of one capture buffer, in buffer order. The batch owns the
// buffer's bytes, so its records need no copy of their own: a batch moves and lives
// as long as its holder wants, and `record.copy()` keeps a record beyond it.
class FrameBatch {
 public:
  FrameBatch() = default;
  FrameBatch(FrameBatch&&) noexcept = default;
  FrameBatch& operator=(FrameBatch&&) noexcept = default;
  FrameBatch(const FrameBatch&) = delete;
  FrameBatch& operator=(const FrameBatch&) = delete;

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const RecordFrame& operator[](std::size_t i) const { return items_[i]; }
  auto begin() const { return items_.cbegin(); }
  auto end() const { return items_.cend(); }

 private:
  friend struct RelayFramePump;
  std::vector<std::uint8_t> bytes_;  // moving a vector keeps its storage, so the views stay valid
  std::vector<RecordFrame> items_;
};

struct RelayFramePump {
  explicit RelayFramePump(std::set<std::uint64_t> ownMACs = {}) : level(std::move(ownMACs)) {}

  std::int64_t buffers = 0;
  std::int64_t malformedBuffers = 0;
  std::int64_t undecodableFrames = 0;
  std::int64_t frames = 0;
  EarLevelDetector level;

  // The records of `buffer` that decoded, each with its frame. Takes the buffer
  // over rather than copying it.
  FrameBatch ingest(std::vector<std::uint8_t> buffer);

  friend bool operator==(const RelayFramePump&, const RelayFramePump&) = default;
};

}  // namespace vek::ear

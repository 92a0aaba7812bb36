// RelayFramePump: capture buffers in, decoded frames out, with the client's counters.
//
// Each buffer is walked into records, each record's frame decoded; malformed buffers
// and undecodable frames are counted, never raised, and records found before a
// buffer's fault are still decoded. Not locked: its owner serialises access.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "ear/capture/bpf_record.h"
#include "ear/client/ear_level_detector.h"
#include "ear/decode/decoded_frame.h"
#include "ear/decode/frame_decoder.h"

namespace vek::ear {

// One decoded record. `record.frame` views the bytes of the batch that holds it.
struct RecordFrame {
  // Built in place in a batch, the frame decoded straight into where it lies (the
  // pump takes the record back when `failure` is set); a constructor rather than an
  // aggregate, as not every compiler of the project builds aggregates from parentheses.
  [[gnu::always_inline]] RecordFrame(const BPFRecordView& view, std::optional<EarMalformed>& failure)
      : record(view), frame(FrameDecoder::decodeOrBlank(view.frame, failure)) {}

  BPFRecordView record;
  DecodedFrame frame;
};

// Gives a batch's records back to the allocator, which wants their count.
struct RecordFrameRelease {
  std::size_t capacity = 0;
  void operator()(RecordFrame* items) const { std::allocator<RecordFrame>().deallocate(items, capacity); }
};

// The decoded records of one capture buffer, in buffer order. The batch owns the
// buffer's bytes, so its records need no copy of their own: a batch moves and lives
// as long as its holder wants, and `record.copy()` keeps a record beyond it.
class FrameBatch {
 public:
  FrameBatch() = default;
  FrameBatch(FrameBatch&& other) noexcept
      : bytes_(std::move(other.bytes_)), items_(std::move(other.items_)), size_(std::exchange(other.size_, 0)) {}
  FrameBatch& operator=(FrameBatch&& other) noexcept {
    bytes_ = std::move(other.bytes_);
    items_ = std::move(other.items_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }
  FrameBatch(const FrameBatch&) = delete;
  FrameBatch& operator=(const FrameBatch&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const RecordFrame& operator[](std::size_t i) const { return items_.get()[i]; }
  const RecordFrame* begin() const { return items_.get(); }
  const RecordFrame* end() const { return items_.get() + size_; }

 private:
  friend struct RelayFramePump;

  // The records lie in storage of their own rather than a std::vector: the pump
  // builds each where it lies and keeps it by counting it, where a vector's
  // emplace_back, kept out of line, made the decode a call of its own. Records
  // hold no resources, so none is ever destroyed one by one, and a grown array
  // is a copy.
  static_assert(std::is_trivially_copyable_v<RecordFrame> && std::is_trivially_destructible_v<RecordFrame>);
  using Items = std::unique_ptr<RecordFrame, RecordFrameRelease>;
  static Items allocate(std::size_t capacity) {
    return Items(std::allocator<RecordFrame>().allocate(capacity), RecordFrameRelease{capacity});
  }
  std::size_t capacity() const { return items_.get_deleter().capacity; }
  // Room for twice the records, the ones so far copied over.
  void grow();

  std::vector<std::uint8_t> bytes_;  // moving a vector keeps its storage, so the views stay valid
  Items items_;
  std::size_t size_ = 0;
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

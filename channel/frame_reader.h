// FrameReader: the reading half of the wire format, turning a stream of bytes
// into whole messages as they arrive. It checks each frame's announced length
// before reading its body, gathers headers and bodies that arrive in pieces, and
// reads a body larger than its buffer into memory of its own that grows with the
// bytes that came (a large trailing byte block straight into the memory the
// message keeps), never with what a header announced. Its buffers are released
// whenever no frame is under way, so an idle connection holds none.
//
// It knows nothing of sockets or threads: its bytes come from a ByteSource that
// never waits (one connected socket in production, with the check of who wrote
// each piece, and a script in tests), and whoever drives it asks again once more
// bytes have arrived. A frame whose first byte has arrived must be whole within
// the frame time limit: the reader says by when (deadline), and refuses bytes that
// come later than that.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/expected.h"
#include "channel/wire.h"

namespace vek::channel {

class ByteSource {
 public:
  enum class Fault : std::uint8_t {
    nothingYet,  // nothing has arrived for now
    closed,      // the peer closed its end, or the source failed: the peer is gone
    refused,     // bytes arrived that must not be read (a writer that is not the peer, passed descriptors)
  };

  virtual ~ByteSource() = default;
  // Reads at least one and at most into.size() bytes into `into`, without waiting.
  [[nodiscard]] virtual base::Expected<std::size_t, Fault> receive(std::span<std::uint8_t> into) = 0;
};

// Why no further message can be read; every one ends the conversation.
enum class FrameEnd : std::uint8_t {
  closed,       // the peer went, between frames or within one
  refused,      // the source refused what arrived
  timedOut,     // a frame begun was not whole within the frame time limit
  badLength,    // a header announced an empty or oversized body
  undecodable,  // a whole frame whose body is not a message
};

class FrameReader {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Small frames are read in batches into a buffer of this size; larger bodies go
  // into memory of their own.
  static constexpr std::size_t bufferSize = 64 * 1024;
  // A large body's memory is at most bufferSize before its first byte has come,
  // then this size (a capture buffer fits), then at most twice what has come.
  static constexpr std::size_t largeStep = 256 * 1024;

  // Reads from `source`, which must outlive the reader.
  FrameReader(ByteSource& source, std::chrono::milliseconds frameTimeout, Clock clock = std::chrono::steady_clock::now);

  // The next whole message; none when the source has nothing more for now.
  [[nodiscard]] base::Expected<std::optional<Message>, FrameEnd> next();

  // When the frame under way must be whole; none between frames.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> deadline() const;
  // The memory the reader holds now.
  [[nodiscard]] std::size_t heldBytes() const;

 private:
  // Reads more into `into`: how many bytes, none when nothing has arrived.
  [[nodiscard]] base::Expected<std::optional<std::size_t>, FrameEnd> fill(std::span<std::uint8_t> into);
  // Starts reading a body too large for the buffer, with what of it the buffer holds.
  void startLarge(std::uint32_t length);
  [[nodiscard]] base::Expected<std::optional<Message>, FrameEnd> continueLarge();
  void releaseBuffer();

  ByteSource& source_;
  const std::chrono::milliseconds frameTimeout_;
  const Clock clock_;

  std::unique_ptr<std::uint8_t[]> buffer_;  // bufferSize bytes while in use
  std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;

  // A body too large for the buffer: `head_` holds it whole, or when it ends in a
  // large byte block (`split_`), its bytes before the block, and `block_` the block.
  bool large_ = false;
  std::uint32_t length_ = 0;
  std::optional<TrailingBytes> split_;
  std::vector<std::uint8_t> head_;
  Bytes block_;
  std::size_t filled_ = 0;  // bytes read into the part being filled

  bool inFrame_ = false;
  std::chrono::steady_clock::time_point frameStart_{};
};

}  // namespace vek::channel

// FrameReader: the reading half of the wire format, turning a stream of bytes
// into whole messages. It checks each frame's announced length before reading
// its body, gathers headers and bodies that arrive in pieces, reads a body larger
// than its buffer into memory of its own (a large trailing byte block straight
// into the memory the message keeps), and gives up on a frame that is not whole
// within the frame time limit.
//
// It knows nothing of sockets: its bytes come from a ByteSource, which is one
// connected socket in production (with the check of who wrote each piece) and a
// script in tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/expected.h"
#include "channel/wire.h"

namespace vek::channel {

class ByteSource {
 public:
  enum class Fault : std::uint8_t {
    timedOut,  // nothing arrived within the source's own waiting time
    closed,    // the peer closed its end, or the source failed: the peer is gone
    refused,   // bytes arrived that must not be read (a writer that is not the peer, passed descriptors)
  };

  virtual ~ByteSource() = default;
  // Reads at least one and at most into.size() bytes into `into`.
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

  // Reads from `source`, which must outlive the reader. A frame whose first byte
  // has arrived must be whole within `frameTimeout`; an idle source between frames
  // may wait for ever.
  FrameReader(ByteSource& source, std::chrono::milliseconds frameTimeout, Clock clock = std::chrono::steady_clock::now);

  // The next whole message.
  [[nodiscard]] base::Expected<Message, FrameEnd> next();

 private:
  // Reads more into `into`, the rest of a frame begun at frameStart_ when inFrame_.
  [[nodiscard]] base::Expected<std::size_t, FrameEnd> fill(std::span<std::uint8_t> into);
  // Reads until the buffer holds `size` bytes from begin_ onwards.
  [[nodiscard]] base::Expected<void, FrameEnd> buffer(std::size_t size);
  // Moves the unread bytes to the front of the buffer.
  void compact();
  // The message of a frame whose body does not fit in the buffer.
  [[nodiscard]] base::Expected<Message, FrameEnd> readLarge(std::uint32_t length);

  ByteSource& source_;
  const std::chrono::milliseconds frameTimeout_;
  const Clock clock_;

  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;
  std::vector<std::uint8_t> large_;  // a body, or the head of one, too large for the buffer
  bool inFrame_ = false;
  std::chrono::steady_clock::time_point frameStart_{};
};

}  // namespace vek::channel

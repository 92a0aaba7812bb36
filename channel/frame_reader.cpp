/*
 * Cuts a byte stream into length-prefixed frames and decodes each into a message. next() works in
 * one small buffer until a header announces a frame too big for it; startLarge then copies what
 * has arrived into head_ and block_, and continueLarge fills the unfinished one over as many calls
 * as it takes. Both paths read through fill, which starts the frame's clock and enforces its time
 * limit. A result of none keeps the partial frame, so the caller just calls next() again later.
 */
#include "channel/frame_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vek::channel {

using base::Expected;
using base::Unexpected;

namespace {

FrameEnd endOf(ByteSource::Fault fault) {
  switch (fault) {
    // fill returns before calling here for nothingYet, so this case only completes the switch.
    case ByteSource::Fault::nothingYet: break;
    case ByteSource::Fault::closed: return FrameEnd::closed;
    case ByteSource::Fault::refused: return FrameEnd::refused;
  }
  return FrameEnd::refused;
}

// clear() would keep the capacity, which heldBytes counts; swapping with an empty temporary gives
// the memory back.
template <typename Vector>
void release(Vector& memory) {
  Vector().swap(memory);
}

}  // namespace

FrameReader::FrameReader(ByteSource& source, std::chrono::milliseconds frameTimeout, Clock clock)
    : source_(source), frameTimeout_(frameTimeout), clock_(std::move(clock)) {}

std::optional<std::chrono::steady_clock::time_point> FrameReader::deadline() const {
  if (!inFrame_) return std::nullopt;
  return frameStart_ + frameTimeout_;
}

std::size_t FrameReader::heldBytes() const {
  return (buffer_ ? bufferSize : 0) + head_.capacity() + block_.capacity();
}

void FrameReader::releaseBuffer() {
  buffer_.reset();
  begin_ = end_ = 0;
}

Expected<std::optional<std::size_t>, FrameEnd> FrameReader::fill(std::span<std::uint8_t> into) {
  const auto received = source_.receive(into);
  if (!received && received.error() == ByteSource::Fault::nothingYet) return std::optional<std::size_t>();
  if (!received) return Unexpected(endOf(received.error()));
  // The time is checked after the read, so late bytes are refused even if they would complete the
  // frame. With a limit of 10 s, 10,000 ms still passes and 10,001 ms does not.
  const auto now = clock_();
  if (!inFrame_) {
    frameStart_ = now;
    inFrame_ = true;
  } else if (now - frameStart_ > frameTimeout_) {
    return Unexpected(FrameEnd::timedOut);
  }
  return std::optional<std::size_t>(*received);
}

Expected<std::optional<Message>, FrameEnd> FrameReader::next() {
  if (large_) return continueLarge();
  while (true) {
    const std::size_t held = end_ - begin_;
    std::size_t wanted = WireLimits::headerLength;
    if (held >= WireLimits::headerLength) {
      const auto length = bodyLength(std::span<const std::uint8_t>(buffer_.get() + begin_, WireLimits::headerLength));
      if (!length) return Unexpected(FrameEnd::badLength);
      wanted = WireLimits::headerLength + *length;
      // With the 4-byte header, a body of 65,532 bytes just fits the 65,536-byte buffer; one of
      // 65,533 takes the large path.
      if (wanted > bufferSize) {
        startLarge(*length);
        return continueLarge();
      }
      if (held >= wanted) {
        const std::span<const std::uint8_t> body(buffer_.get() + begin_ + WireLimits::headerLength, *length);
        auto message = decodeBody(body);
        begin_ += wanted;
        // Bytes of the next frame that came with this one start its clock now.
        inFrame_ = end_ > begin_;
        if (inFrame_) frameStart_ = clock_();
        if (!message) return Unexpected(FrameEnd::undecodable);
        return std::optional<Message>(*std::move(message));
      }
    }
    if (!buffer_) {
      buffer_.reset(new std::uint8_t[bufferSize]);
    } else if (bufferSize - begin_ < wanted || end_ == bufferSize) {
      // The frame cannot fit from begin_ on: at 65,500 only 36 bytes are left, too few for a
      // 50-byte frame. Moving the held bytes to the front makes room, so fill never gets an empty
      // span.
      std::memmove(buffer_.get(), buffer_.get() + begin_, held);
      begin_ = 0;
      end_ = held;
    }
    const auto n = fill(std::span<std::uint8_t>(buffer_.get() + end_, bufferSize - end_));
    if (!n) return Unexpected(n.error());
    if (!*n) {
      if (begin_ == end_) releaseBuffer();
      return std::optional<Message>();
    }
    end_ += **n;
  }
}

void FrameReader::startLarge(std::uint32_t length) {
  // Everything buffered past the header is this frame's: the frame is larger than
  // the buffer, so no byte of the next one can be there yet.
  const std::span<const std::uint8_t> arrived(buffer_.get() + begin_ + WireLimits::headerLength,
                                              end_ - begin_ - WireLimits::headerLength);
  large_ = true;
  length_ = length;
  split_ = locateTrailingBytes(arrived, length, bufferSize);
  if (split_) {
    // A capture buffer, typically: read straight into the memory the message
    // keeps, so that its bytes are copied once, by the kernel.
    head_.assign(arrived.begin(), arrived.begin() + static_cast<std::ptrdiff_t>(split_->data));
    const auto early = arrived.subspan(split_->data);
    block_.assign(early.begin(), early.end());
    filled_ = early.size();
  } else {
    head_.assign(arrived.begin(), arrived.end());
    filled_ = arrived.size();
  }
  // Must come last, because arrived points into this buffer.
  releaseBuffer();
}

Expected<std::optional<Message>, FrameEnd> FrameReader::continueLarge() {
  std::vector<std::uint8_t>& part = split_ ? block_ : head_;
  const std::size_t whole = split_ ? length_ - split_->data : length_;
  // part grows only once it is full: with 50,000 bytes held of a 1,000,000-byte body, its size
  // goes to 262,144, then 524,288, then 1,000,000.
  while (filled_ < whole) {
    // Before any of the body has come, no more than the small buffer would take.
    if (filled_ == part.size()) part.resize(std::min(whole, filled_ == 0 ? bufferSize : std::max(largeStep, 2 * filled_)));
    // part is never larger than whole, so this read cannot take bytes of the next frame; that is
    // why inFrame_ can simply be cleared below.
    const auto n = fill(std::span(part).subspan(filled_));
    if (!n) return Unexpected(n.error());
    if (!*n) return std::optional<Message>();
    filled_ += **n;
  }
  auto message = split_ ? decodeSplitBody(head_, *split_, std::move(block_)) : decodeBody(head_);
  // A large frame's memory goes with it: the next may be small.
  release(head_);
  release(block_);
  large_ = false;
  split_.reset();
  filled_ = 0;
  inFrame_ = false;
  if (!message) return Unexpected(FrameEnd::undecodable);
  return std::optional<Message>(*std::move(message));
}

}  // namespace vek::channel

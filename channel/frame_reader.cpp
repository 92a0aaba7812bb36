#include "channel/frame_reader.h"

#include <cstring>
#include <utility>

namespace vek::channel {

using base::Expected;
using base::Unexpected;

namespace {

FrameEnd endOf(ByteSource::Fault fault) {
  switch (fault) {
    case ByteSource::Fault::timedOut: return FrameEnd::timedOut;
    case ByteSource::Fault::closed: return FrameEnd::closed;
    case ByteSource::Fault::refused: return FrameEnd::refused;
  }
  return FrameEnd::refused;
}

}  // namespace

FrameReader::FrameReader(ByteSource& source, std::chrono::milliseconds frameTimeout, Clock clock)
    : source_(source), frameTimeout_(frameTimeout), clock_(std::move(clock)), buffer_(bufferSize) {}

Expected<std::size_t, FrameEnd> FrameReader::fill(std::span<std::uint8_t> into) {
  while (true) {
    const auto received = source_.receive(into);
    // Between frames a quiet peer is just waited for.
    if (!received && received.error() == ByteSource::Fault::timedOut && !inFrame_) continue;
    if (!received) return Unexpected(endOf(received.error()));
    const auto now = clock_();
    if (!inFrame_) {
      frameStart_ = now;
      inFrame_ = true;
    } else if (now - frameStart_ > frameTimeout_) {
      return Unexpected(FrameEnd::timedOut);
    }
    return *received;
  }
}

void FrameReader::compact() {
  std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
}

Expected<void, FrameEnd> FrameReader::buffer(std::size_t size) {
  if (buffer_.size() - begin_ < size) compact();
  while (end_ - begin_ < size) {
    const auto n = fill(std::span(buffer_).subspan(end_));
    if (!n) return Unexpected(n.error());
    end_ += *n;
  }
  return {};
}

Expected<Message, FrameEnd> FrameReader::next() {
  // Bytes of this frame already read with the previous one start its clock now.
  inFrame_ = end_ > begin_;
  if (inFrame_) frameStart_ = clock_();

  if (auto header = buffer(WireLimits::headerLength); !header) return Unexpected(header.error());
  const auto length = bodyLength(std::span(buffer_).subspan(begin_, WireLimits::headerLength));
  if (!length) return Unexpected(FrameEnd::badLength);
  const std::size_t total = WireLimits::headerLength + *length;
  if (total > buffer_.size()) return readLarge(*length);

  if (auto whole = buffer(total); !whole) return Unexpected(whole.error());
  const auto body = std::span<const std::uint8_t>(buffer_).subspan(begin_ + WireLimits::headerLength, *length);
  begin_ += total;
  if (begin_ == end_) begin_ = end_ = 0;
  auto message = decodeBody(body);
  if (!message) return Unexpected(FrameEnd::undecodable);
  return *std::move(message);
}

Expected<Message, FrameEnd> FrameReader::readLarge(std::uint32_t length) {
  // Everything buffered past the header is this frame's: the rest is read to the
  // byte, never into the next frame.
  const std::span<const std::uint8_t> arrived =
      std::span<const std::uint8_t>(buffer_).subspan(begin_ + WireLimits::headerLength, end_ - begin_ - WireLimits::headerLength);
  const auto split = locateTrailingBytes(arrived, length, bufferSize);
  Bytes block;
  std::span<std::uint8_t> rest;
  if (split) {
    // A capture buffer, typically: read straight into the memory the message
    // keeps, so that its bytes are copied once, by the kernel.
    large_.assign(arrived.begin(), arrived.begin() + static_cast<std::ptrdiff_t>(split->data));
    block.resize(length - split->data);
    const auto early = arrived.subspan(split->data);
    std::memcpy(block.data(), early.data(), early.size());
    rest = std::span(block).subspan(early.size());
  } else {
    large_.resize(length);
    std::memcpy(large_.data(), arrived.data(), arrived.size());
    rest = std::span(large_).subspan(arrived.size());
  }
  begin_ = end_ = 0;
  while (!rest.empty()) {
    const auto n = fill(rest);
    if (!n) return Unexpected(n.error());
    rest = rest.subspan(*n);
  }
  auto message = split ? decodeSplitBody(large_, *split, std::move(block)) : decodeBody(large_);
  if (!message) return Unexpected(FrameEnd::undecodable);
  return *std::move(message);
}

}  // namespace vek::channel

// The wire format of a connection (WIRE.md is the full description for other
// languages): each message is one frame, a 4-byte big-endian body length followed
// by a MessagePack body. Pure functions only: encoding a message into a frame, and
// decoding the bytes a peer sent, which fails as a value on anything unexpected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/expected.h"
#include "channel/value.h"

namespace vek::channel {

namespace WireLimits {
inline constexpr std::size_t headerLength = 4;
// Checked before a byte of the body is read: a capture buffer (256 KiB) with room.
inline constexpr std::uint32_t maxBodyLength = 4u << 20;
inline constexpr std::size_t maxSelectorLength = 1024;
inline constexpr std::size_t maxValues = 64;  // arguments of a message, values of a reply
}  // namespace WireLimits

// The first element of every body.
enum class MessageKind : std::uint8_t { request = 0, reply = 1, oneWay = 2, error = 3, greeting = 4 };

struct RequestMessage {
  std::uint64_t id = 0;  // chosen by the sender; its reply or error carries it back
  std::string selector;
  std::vector<Value> arguments;

  friend bool operator==(const RequestMessage&, const RequestMessage&) = default;
};

struct ReplyMessage {
  std::uint64_t id = 0;
  std::vector<Value> values;

  friend bool operator==(const ReplyMessage&, const ReplyMessage&) = default;
};

struct OneWayMessage {
  std::string selector;
  std::vector<Value> arguments;

  friend bool operator==(const OneWayMessage&, const OneWayMessage&) = default;
};

// The answer to a request that the receiving side could not answer with a reply.
enum class WireErrorCode : std::uint32_t {
  notAnswered = 1,    // the exported object dropped the request without replying
  replyRefused = 2,   // the exported object's reply did not match its own interface
};

struct ErrorMessage {
  std::uint64_t id = 0;
  std::uint32_t code = 0;  // a WireErrorCode; other codes are passed on as they are
  std::string description;

  friend bool operator==(const ErrorMessage&, const ErrorMessage&) = default;
};

// The first frame of every connection, sent by the service once it has checked
// its caller; a client sends nothing before it has read it.
struct GreetingMessage {
  std::uint64_t version = 1;  // of the channel, for a later change of the rules

  friend bool operator==(const GreetingMessage&, const GreetingMessage&) = default;
};

using Message = std::variant<RequestMessage, ReplyMessage, OneWayMessage, ErrorMessage, GreetingMessage>;

// Why bytes from a peer are not a message. Every one of them ends the connection.
enum class WireFault : std::uint8_t {
  emptyBody,          // a length of 0
  oversizedBody,      // a length above WireLimits::maxBodyLength
  truncatedFrame,     // the bytes end before the announced length
  notMessagePack,     // not one complete MessagePack value (cut short, bad type byte, nested too deep, too big)
  trailingBytes,      // more bytes after the one value
  badEnvelope,        // not an array of the shape its kind demands, or an unknown kind
  badSelector,        // not a non-empty UTF-8 text of at most maxSelectorLength bytes
  badValue,           // a value that is not a [tag, value] pair the tag allows
};

[[nodiscard]] std::string_view describe(WireFault fault);

// A frame ready for the socket: its own bytes (header and MessagePack framing)
// with the large text and byte payloads of the message spliced in where they
// belong, pointed to rather than copied. The payloads are the message's own, so
// the message must outlive the frame.
struct EncodedFrame {
  struct Splice {
    std::size_t at = 0;  // inserted before bytes[at]
    std::span<const std::uint8_t> payload;
  };
  std::vector<std::uint8_t> bytes;
  std::vector<Splice> splices;  // in order of `at`

  [[nodiscard]] std::size_t size() const;
  // The whole frame in one piece.
  [[nodiscard]] std::vector<std::uint8_t> flatten() const;
};

enum class EncodeFault : std::uint8_t {
  tooLarge,       // the body would exceed WireLimits::maxBodyLength
  invalidValue,   // an absent value without a valid type, too many values, a bad selector, or a text not UTF-8
};

// Payloads at least this long are spliced in instead of copied.
inline constexpr std::size_t spliceThreshold = 1024;

[[nodiscard]] base::Expected<EncodedFrame, EncodeFault> encodeFrame(const Message& message);

// The body length a frame header announces, when it is allowed.
// Precondition: header.size() == WireLimits::headerLength.
[[nodiscard]] base::Expected<std::uint32_t, WireFault> bodyLength(std::span<const std::uint8_t> header);

// The message in one frame body; strict about every byte, never throws.
[[nodiscard]] base::Expected<Message, WireFault> decodeBody(std::span<const std::uint8_t> body);

// The message in one whole frame (header and body) held in memory, as tests and
// the fuzz target hold it; bytes beyond the announced length are trailingBytes.
[[nodiscard]] base::Expected<Message, WireFault> decodeFrame(std::span<const std::uint8_t> frame);

// A body whose last value is a large byte block can be read in two parts: its
// head into a small buffer, the block's data straight into memory of its own,
// which the message then keeps without a copy. `locateTrailingBytes` finds the
// block from the head alone; `decodeSplitBody` decodes the two parts, to exactly
// what decodeBody gives for the whole.
struct TrailingBytes {
  std::size_t header = 0;  // offset of the bin's type byte in the body
  std::size_t data = 0;    // offset of its first data byte; the data runs to the body's end
  friend bool operator==(const TrailingBytes&, const TrailingBytes&) = default;
};

// Where the trailing block of a body of `bodyLength` bytes lies, when it is at least
// `minimum` bytes and every value before it is in `head` (the body's first
// bytes); none otherwise, and then the body is read whole.
[[nodiscard]] std::optional<TrailingBytes> locateTrailingBytes(std::span<const std::uint8_t> head, std::size_t bodyLength,
                                                               std::size_t minimum);

// The message of a body split at `split`: head = its bytes before split.data,
// block = the rest.
[[nodiscard]] base::Expected<Message, WireFault> decodeSplitBody(std::span<const std::uint8_t> head,
                                                                 const TrailingBytes& split, Bytes block);

}  // namespace vek::channel

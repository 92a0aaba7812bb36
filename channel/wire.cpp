/*
 * Turns messages into length-prefixed MessagePack frames and back, checking everything it reads
 * against the schema. encodeFrame drives an Encoder, which copies small payloads and only refers
 * to large ones, so the message must outlive the frame made from it. Decoding runs from
 * decodeFrame through bodyLength and decodeBody to messageOf, which copies what it keeps.
 * locateTrailingBytes and decodeSplitBody offer a second way in, for a body whose last value is a
 * large byte block held in a buffer of its own. Refused input comes back as a WireFault.
 */
#include "channel/wire.h"

#include <msgpack.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "base/byte_cursor.h"
#include "base/unicode_text.h"

namespace vek::channel {

using base::Expected;
using base::Unexpected;

namespace {

// The body's values are read in place; only what a message keeps is copied.
bool referenceEverything(msgpack::type::object_type, std::size_t, void*) { return true; }

// Deep enough for the schema (body, value list, pair), shallow enough that no
// hostile nesting reaches the decoder's recursion; no array longer than a value
// list may be, so a forged count cannot make it allocate much.
msgpack::unpack_limit unpackLimits() {
  // The text and byte limits equal the body limit, so they refuse nothing that could fit in a
  // body. A map with entries breaks its limit of 0; an empty one is refused later by its type.
  return msgpack::unpack_limit(/*array=*/WireLimits::maxValues, /*map=*/0, /*str=*/WireLimits::maxBodyLength,
                               /*bin=*/WireLimits::maxBodyLength, /*ext=*/0, /*depth=*/3);
}

// The byte sink msgpack's packer writes into.
struct ByteSink {
  // Not owned: points at the byte vector of the Encoder's frame.
  std::vector<std::uint8_t>* bytes;
  void write(const char* data, std::size_t size) {
    const auto* first = reinterpret_cast<const std::uint8_t*>(data);
    bytes->insert(bytes->end(), first, first + size);
  }
};

// Builds one frame: the constructor reserves the header, the pack calls append the body in wire
// order, and finish fills in the length and gives the frame away. An Encoder is good for one
// message and must stay where it was built, since its parts point at each other.
class Encoder {
 public:
  Encoder() : packer_(sink_) { frame_.bytes.resize(WireLimits::headerLength); }

  msgpack::packer<ByteSink>& packer() { return packer_; }

  // Text and byte payloads: small ones copied, large ones spliced in.
  void payload(std::span<const std::uint8_t> data) {
    if (data.size() < spliceThreshold) {
      frame_.bytes.insert(frame_.bytes.end(), data.begin(), data.end());
    } else {
      // Only the span is kept. `at` is the place in bytes where the payload belongs, right after
      // its length header, which the packer has already written.
      frame_.splices.push_back({.at = frame_.bytes.size(), .payload = data});
      spliced_ += data.size();
    }
  }

  // Writes a pair of tag and content: the int32 value 7 becomes 92 02 07 in hex, the absent text
  // 92 06 c0.
  [[nodiscard]] bool value(const Value& value) {
    const auto tag = static_cast<std::uint8_t>(typeOf(value));
    // A present value's tag is its variant index, 1 to 7, but an Absent carries a type of its own
    // that may lie outside that range.
    if (tag < lowestValueType || tag > highestValueType) return false;
    packer_.pack_array(2);
    packer_.pack_uint8(tag);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Absent>) {
            packer_.pack_nil();
          } else if constexpr (std::is_same_v<T, bool>) {
            v ? packer_.pack_true() : packer_.pack_false();
          } else if constexpr (std::is_same_v<T, std::string>) {
            // pack_str writes only the length header; the characters go through payload so that a
            // long text can be spliced.
            packer_.pack_str(static_cast<std::uint32_t>(v.size()));
            payload({reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
          } else if constexpr (std::is_same_v<T, Bytes>) {
            packer_.pack_bin(static_cast<std::uint32_t>(v.size()));
            payload(v);
          } else {
            // The packer picks the shortest form, so an int64 of 5 takes one byte. The tag, not
            // the width, tells the reader the type.
            packer_.pack(v);
          }
        },
        value);
    return true;
  }

  // Stops at the first value that cannot be sent, leaving a half-written body that encodeFrame
  // discards.
  [[nodiscard]] bool values(const std::vector<Value>& values) {
    if (values.size() > WireLimits::maxValues) return false;
    packer_.pack_array(static_cast<std::uint32_t>(values.size()));
    return std::all_of(values.begin(), values.end(), [&](const Value& v) {
      // A payload too long for a 32-bit length can never fit a body, and a text
      // that is not UTF-8 its reader would refuse.
      if (const auto* s = std::get_if<std::string>(&v);
          s && (s->size() > WireLimits::maxBodyLength || !base::isValidUTF8(*s))) {
        return false;
      }
      if (const auto* b = std::get_if<Bytes>(&v); b && b->size() > WireLimits::maxBodyLength) return false;
      return value(v);
    });
  }

  // Holds to the same bounds as the reader in messageOf, so a selector it would refuse is not
  // sent.
  [[nodiscard]] bool selector(const std::string& selector) {
    if (selector.empty() || selector.size() > WireLimits::maxSelectorLength || !base::isValidUTF8(selector)) return false;
    packer_.pack_str(static_cast<std::uint32_t>(selector.size()));
    payload({reinterpret_cast<const std::uint8_t*>(selector.data()), selector.size()});
    return true;
  }

  Expected<EncodedFrame, EncodeFault> finish() {
    // Values that are each small enough can still add up to too much, so the whole body is
    // measured here, spliced payloads included.
    const std::size_t body = frame_.bytes.size() - WireLimits::headerLength + spliced_;
    if (body > WireLimits::maxBodyLength) return Unexpected(EncodeFault::tooLarge);
    for (std::size_t i = 0; i < WireLimits::headerLength; ++i) {
      // Most significant byte first: with a four-byte header, a body of 300 bytes is written as 0,
      // 0, 1, 44.
      frame_.bytes[i] = static_cast<std::uint8_t>(body >> (8 * (WireLimits::headerLength - 1 - i)));
    }
    return std::move(frame_);
  }

 private:
  EncodedFrame frame_;
  // Declared between frame_ and packer_ on purpose: members are built in this order, and each
  // refers to the one before it.
  ByteSink sink_{&frame_.bytes};
  msgpack::packer<ByteSink> packer_;
  // Payload bytes that belong to the body but are not in frame_.bytes.
  std::size_t spliced_ = 0;
};

// Readers of the parts of a decoded body. Each gives none when the object is not
// what the schema demands there.
std::optional<std::uint64_t> unsignedOf(const msgpack::object& o) {
  if (o.type != msgpack::type::POSITIVE_INTEGER) return std::nullopt;
  return o.via.u64;
}

// msgpack sorts integers by sign, not by the width they were sent in, so a signed value of 0 or
// more arrives as POSITIVE_INTEGER. It counts here up to the largest int64.
std::optional<std::int64_t> signedOf(const msgpack::object& o) {
  if (o.type == msgpack::type::NEGATIVE_INTEGER) return o.via.i64;
  if (o.type == msgpack::type::POSITIVE_INTEGER && o.via.u64 <= std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
    return static_cast<std::int64_t>(o.via.u64);
  }
  return std::nullopt;
}

std::optional<std::string> textOf(const msgpack::object& o) {
  if (o.type != msgpack::type::STR) return std::nullopt;
  // Copied because the object points into the body's buffer, which the message may outlive.
  std::string text(o.via.str.ptr, o.via.str.size);
  if (!base::isValidUTF8(text)) return std::nullopt;
  return text;
}

// Refuses instead of wrapping: 3000000000 tagged int32 passes signedOf but lies above 2147483647,
// so it gives none.
template <typename Int>
std::optional<Value> integerValue(std::optional<std::int64_t> v) {
  if (!v || !std::in_range<Int>(*v)) return std::nullopt;
  return Value(static_cast<Int>(*v));
}

std::optional<Value> valueOf(const msgpack::object& pair) {
  if (pair.type != msgpack::type::ARRAY || pair.via.array.size != 2) return std::nullopt;
  const auto tag = unsignedOf(pair.via.array.ptr[0]);
  if (!tag || *tag < lowestValueType || *tag > highestValueType) return std::nullopt;
  const auto type = static_cast<ValueType>(*tag);
  const msgpack::object& o = pair.via.array.ptr[1];
  // Nil is taken for any tag. Whether a slot allows an absent value is a question for fits, which
  // knows the interface.
  if (o.type == msgpack::type::NIL) return Value(Absent{type});
  switch (type) {
    case ValueType::boolean:
      if (o.type != msgpack::type::BOOLEAN) return std::nullopt;
      return Value(o.via.boolean);
    case ValueType::int32:
      return integerValue<std::int32_t>(signedOf(o));
    case ValueType::int64:
      return integerValue<std::int64_t>(signedOf(o));
    case ValueType::uint32: {
      const auto v = unsignedOf(o);
      // Checked before the cast, which would silently drop the upper bits.
      if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
      return Value(static_cast<std::uint32_t>(*v));
    }
    case ValueType::uint64: {
      const auto v = unsignedOf(o);
      if (!v) return std::nullopt;
      return Value(*v);
    }
    case ValueType::text: {
      auto text = textOf(o);
      if (!text) return std::nullopt;
      return Value(std::move(*text));
    }
    case ValueType::bytes: {
      if (o.type != msgpack::type::BIN) return std::nullopt;
      const auto* first = reinterpret_cast<const std::uint8_t*>(o.via.bin.ptr);
      return Value(Bytes(first, first + o.via.bin.size));
    }
  }
  return std::nullopt;
}

std::optional<std::vector<Value>> valuesOf(const msgpack::object& list) {
  if (list.type != msgpack::type::ARRAY) return std::nullopt;
  std::vector<Value> values;
  // The unpack limits have already bounded this size, so a false count cannot reserve much.
  values.reserve(list.via.array.size);
  for (std::uint32_t i = 0; i < list.via.array.size; ++i) {
    auto value = valueOf(list.via.array.ptr[i]);
    // One bad value refuses the whole list; a message is never handed on with part of its values.
    if (!value) return std::nullopt;
    values.push_back(std::move(*value));
  }
  return values;
}

// Checks the shape first, then the selector, then the values, so the fault names the first part
// that failed. Array sizes must match exactly, so extra elements are refused as well.
Expected<Message, WireFault> messageOf(const msgpack::object& body) {
  if (body.type != msgpack::type::ARRAY || body.via.array.size == 0) return Unexpected(WireFault::badEnvelope);
  const std::span<const msgpack::object> e(body.via.array.ptr, body.via.array.size);
  const auto kind = unsignedOf(e[0]);
  if (!kind) return Unexpected(WireFault::badEnvelope);

  // Empty selectors are refused here just as the Encoder refuses to write them.
  auto selector = [](const msgpack::object& o) -> std::optional<std::string> {
    auto text = textOf(o);
    if (!text || text->empty() || text->size() > WireLimits::maxSelectorLength) return std::nullopt;
    return text;
  };

  // Compared as a full 64-bit number, since a cast to the enum first could turn a large number
  // into a valid kind.
  switch (*kind) {
    case static_cast<std::uint64_t>(MessageKind::request): {
      if (e.size() != 4) return Unexpected(WireFault::badEnvelope);
      const auto id = unsignedOf(e[1]);
      // Testing for an array here makes a missing list badEnvelope, so a failure of valuesOf below
      // can only mean a bad value.
      if (!id || e[3].type != msgpack::type::ARRAY) return Unexpected(WireFault::badEnvelope);
      auto name = selector(e[2]);
      if (!name) return Unexpected(WireFault::badSelector);
      auto arguments = valuesOf(e[3]);
      if (!arguments) return Unexpected(WireFault::badValue);
      return Message(RequestMessage{.id = *id, .selector = std::move(*name), .arguments = std::move(*arguments)});
    }
    case static_cast<std::uint64_t>(MessageKind::reply): {
      if (e.size() != 3) return Unexpected(WireFault::badEnvelope);
      const auto id = unsignedOf(e[1]);
      if (!id || e[2].type != msgpack::type::ARRAY) return Unexpected(WireFault::badEnvelope);
      auto values = valuesOf(e[2]);
      if (!values) return Unexpected(WireFault::badValue);
      return Message(ReplyMessage{.id = *id, .values = std::move(*values)});
    }
    case static_cast<std::uint64_t>(MessageKind::oneWay): {
      // This kind carries no id, so the selector comes directly after the kind.
      if (e.size() != 3 || e[2].type != msgpack::type::ARRAY) return Unexpected(WireFault::badEnvelope);
      auto name = selector(e[1]);
      if (!name) return Unexpected(WireFault::badSelector);
      auto arguments = valuesOf(e[2]);
      if (!arguments) return Unexpected(WireFault::badValue);
      return Message(OneWayMessage{.selector = std::move(*name), .arguments = std::move(*arguments)});
    }
    case static_cast<std::uint64_t>(MessageKind::error): {
      if (e.size() != 4) return Unexpected(WireFault::badEnvelope);
      const auto id = unsignedOf(e[1]);
      const auto code = unsignedOf(e[2]);
      auto description = textOf(e[3]);
      // The code must fit the message's 32 bits. An empty description is accepted, unlike an empty
      // selector.
      if (!id || !code || *code > std::numeric_limits<std::uint32_t>::max() || !description) {
        return Unexpected(WireFault::badEnvelope);
      }
      return Message(ErrorMessage{.id = *id, .code = static_cast<std::uint32_t>(*code), .description = std::move(*description)});
    }
    case static_cast<std::uint64_t>(MessageKind::greeting): {
      // The size is tested before e[1] is read, because a body of one element has none. Any
      // unsigned version passes; judging it is left to the caller.
      const auto version = e.size() == 2 ? unsignedOf(e[1]) : std::nullopt;
      if (!version) return Unexpected(WireFault::badEnvelope);
      return Message(GreetingMessage{.version = *version});
    }
    default:
      return Unexpected(WireFault::badEnvelope);
  }
}

}  // namespace

std::string_view describe(WireFault fault) {
  switch (fault) {
    case WireFault::emptyBody: return "empty frame body";
    case WireFault::oversizedBody: return "frame body too large";
    case WireFault::truncatedFrame: return "frame cut short";
    case WireFault::notMessagePack: return "body is not one MessagePack value";
    case WireFault::trailingBytes: return "bytes after the message";
    case WireFault::badEnvelope: return "body is not a message";
    case WireFault::badSelector: return "bad selector";
    case WireFault::badValue: return "bad value";
  }
  return "unknown fault";
}

std::size_t EncodedFrame::size() const {
  std::size_t total = bytes.size();
  for (const Splice& s : splices) total += s.payload.size();
  return total;
}

// Weaves the payloads back in: with 20 bytes and one splice at 12, the result is bytes 0 to 11,
// the payload, then bytes 12 to 19. Splices must be in ascending order, which appending them while
// packing ensures, and their payloads must still exist.
std::vector<std::uint8_t> EncodedFrame::flatten() const {
  std::vector<std::uint8_t> whole;
  whole.reserve(size());
  std::size_t from = 0;
  for (const Splice& s : splices) {
    whole.insert(whole.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(s.at));
    whole.insert(whole.end(), s.payload.begin(), s.payload.end());
    from = s.at;
  }
  whole.insert(whole.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
  return whole;
}

// Writes the elements in the order messageOf reads them, so the two must change together. Large
// payloads in the result still point into `message`, which has to stay unchanged until the frame
// has been sent or flattened.
Expected<EncodedFrame, EncodeFault> encodeFrame(const Message& message) {
  Encoder encoder;
  auto& packer = encoder.packer();
  const bool ok = std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, RequestMessage>) {
          packer.pack_array(4);
          packer.pack_uint8(static_cast<std::uint8_t>(MessageKind::request));
          packer.pack_uint64(m.id);
          // The && also fixes the order on the wire: the selector goes before the arguments, and
          // nothing more is packed after a failure.
          return encoder.selector(m.selector) && encoder.values(m.arguments);
        } else if constexpr (std::is_same_v<M, ReplyMessage>) {
          packer.pack_array(3);
          packer.pack_uint8(static_cast<std::uint8_t>(MessageKind::reply));
          packer.pack_uint64(m.id);
          return encoder.values(m.values);
        } else if constexpr (std::is_same_v<M, OneWayMessage>) {
          packer.pack_array(3);
          packer.pack_uint8(static_cast<std::uint8_t>(MessageKind::oneWay));
          return encoder.selector(m.selector) && encoder.values(m.arguments);
        } else if constexpr (std::is_same_v<M, GreetingMessage>) {
          packer.pack_array(2);
          packer.pack_uint8(static_cast<std::uint8_t>(MessageKind::greeting));
          packer.pack_uint64(m.version);
          return true;
        } else {
          packer.pack_array(4);
          packer.pack_uint8(static_cast<std::uint8_t>(MessageKind::error));
          packer.pack_uint64(m.id);
          packer.pack_uint32(m.code);
          // A peer refuses a description that is not UTF-8, as it would any text.
          if (!base::isValidUTF8(m.description) || m.description.size() > WireLimits::maxBodyLength) return false;
          packer.pack_str(static_cast<std::uint32_t>(m.description.size()));
          // Packed directly and not through payload, so a description is copied whatever its
          // length.
          packer.pack_str_body(m.description.data(), static_cast<std::uint32_t>(m.description.size()));
          return true;
        }
      },
      message);
  if (!ok) return Unexpected(EncodeFault::invalidValue);
  return encoder.finish();
}

// Needs a complete header. It lets a reader refuse a length before making room for the body.
Expected<std::uint32_t, WireFault> bodyLength(std::span<const std::uint8_t> header) {
  const std::uint32_t length = base::ByteCursor(header).be32(0);
  if (length == 0) return Unexpected(WireFault::emptyBody);
  if (length > WireLimits::maxBodyLength) return Unexpected(WireFault::oversizedBody);
  return length;
}

// Repeats the size checks of bodyLength because a body can also arrive without a header, as from
// decodeSplitBody.
Expected<Message, WireFault> decodeBody(std::span<const std::uint8_t> body) {
  if (body.empty()) return Unexpected(WireFault::emptyBody);
  if (body.size() > WireLimits::maxBodyLength) return Unexpected(WireFault::oversizedBody);
  std::size_t offset = 0;
  msgpack::object_handle handle;
  try {
    // Texts and byte blocks in the result point into `body`, so `body` and `handle` must both last
    // until messageOf has made its copies.
    handle = msgpack::unpack(reinterpret_cast<const char*>(body.data()), body.size(), offset, referenceEverything,
                             nullptr, unpackLimits());
  } catch (...) {
    // Every way msgpack-cxx refuses bytes (and running out of memory) is a throw.
    return Unexpected(WireFault::notMessagePack);
  }
  // unpack stops after the first complete value and leaves `offset` there, so anything after it
  // shows as a difference.
  if (offset != body.size()) return Unexpected(WireFault::trailingBytes);
  return messageOf(handle.get());
}

// Takes exactly one frame: if the header says 10, then 8 bytes after it are a truncated frame and
// 12 have trailing bytes.
Expected<Message, WireFault> decodeFrame(std::span<const std::uint8_t> frame) {
  if (frame.size() < WireLimits::headerLength) return Unexpected(WireFault::truncatedFrame);
  const auto length = bodyLength(frame.first(WireLimits::headerLength));
  if (!length) return Unexpected(length.error());
  const std::span<const std::uint8_t> rest = frame.subspan(WireLimits::headerLength);
  if (rest.size() < *length) return Unexpected(WireFault::truncatedFrame);
  if (rest.size() > *length) return Unexpected(WireFault::trailingBytes);
  return decodeBody(rest);
}

// Steps over MessagePack items by their headers alone, looking for a byte block that ends exactly
// at bodyLength. For a reply with one-byte kind and id and a single block of 100000 bytes, the
// block's header is at 6, its data at 11, and bodyLength is 100011. The walk does not judge the
// structure; decodeSplitBody does that.
std::optional<TrailingBytes> locateTrailingBytes(std::span<const std::uint8_t> head, std::size_t bodyLength,
                                                std::size_t minimum) {
  const base::ByteCursor bytes(head);
  std::size_t at = 0;
  // The values a body holds before its last one are few and small.
  for (int tokens = 0; tokens < 64 && bytes.fits(at, 1); ++tokens) {
    const std::uint8_t type = bytes.u8(at);
    std::size_t headerLength = 1;
    std::size_t payload = 0;
    // Only byte blocks qualify. A text has to be checked as UTF-8, and decodeSplitBody puts a
    // block back only into a Bytes value.
    bool isBin = false;
    if (type <= 0x7f || type >= 0xe0 || (type >= 0x90 && type <= 0x9f) || type == 0xc0 || type == 0xc2 || type == 0xc3) {
      // a small integer, an array header, nil or a boolean: one byte
    } else if (type >= 0xa0 && type <= 0xbf) {
      // The length sits in the low five bits: 0xa5 starts a text of 5 bytes.
      payload = type & 0x1fu;
    } else if (type == 0xcc || type == 0xd0) {
      headerLength = 2;
    } else if (type == 0xcd || type == 0xd1 || type == 0xdc) {
      // For an array only the header is skipped, not its count, since its elements follow as items
      // of their own.
      headerLength = 3;
    } else if (type == 0xce || type == 0xd2 || type == 0xdd) {
      headerLength = 5;
    } else if (type == 0xcf || type == 0xd3) {
      headerLength = 9;
    } else if (type == 0xc4 || type == 0xd9) {
      headerLength = 2;
      isBin = type == 0xc4;
      // `head` may end inside a header, so the length bytes are checked for before they are read.
      if (!bytes.fits(at, 2)) return std::nullopt;
      payload = bytes.u8(at + 1);
    } else if (type == 0xc5 || type == 0xda) {
      headerLength = 3;
      isBin = type == 0xc5;
      if (!bytes.fits(at, 3)) return std::nullopt;
      payload = bytes.be16(at + 1);
    } else if (type == 0xc6 || type == 0xdb) {
      headerLength = 5;
      isBin = type == 0xc6;
      if (!bytes.fits(at, 5)) return std::nullopt;
      payload = bytes.be32(at + 1);
    } else {
      return std::nullopt;  // not of the schema: the whole-body decoder says why
    }
    if (!bytes.fits(at, headerLength)) return std::nullopt;
    const std::size_t data = at + headerLength;
    // The sum must match exactly: a block that ends earlier has more values after it, and one that
    // ends later contradicts the frame's length.
    if (isBin && payload >= minimum && data + payload == bodyLength) return TrailingBytes{.header = at, .data = data};
    // This may point past the end of `head`; the loop condition then ends the walk without a
    // result.
    at = data + payload;
  }
  return std::nullopt;
}

// Decodes a body whose last block was kept apart. The caller must hand over exactly the bytes the
// head declared, because that length is overwritten before decoding.
Expected<Message, WireFault> decodeSplitBody(std::span<const std::uint8_t> head, const TrailingBytes& split, Bytes block) {
  // The head has to end right where the block's data would begin.
  if (split.header >= split.data || split.data != head.size()) return Unexpected(WireFault::badValue);
  // The head alone, its block declared empty: the same message with an empty
  // last value, which then takes the block.
  std::vector<std::uint8_t> standIn(head.begin(), head.end());
  // Keeps the type byte and clears the length: c6 00 01 86 a0 becomes c6 00 00 00 00, a valid
  // block of no bytes.
  for (std::size_t i = split.header + 1; i < split.data; ++i) standIn[i] = 0;
  auto message = decodeBody(standIn);
  if (!message) return message;
  std::vector<Value>* values = std::visit(
      [](auto& m) -> std::vector<Value>* {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, RequestMessage> || std::is_same_v<M, OneWayMessage>) return &m.arguments;
        if constexpr (std::is_same_v<M, ReplyMessage>) return &m.values;
        // Greetings and errors have no value list, so they cannot take a block.
        return nullptr;
      },
      *message);
  Bytes* last = values != nullptr && !values->empty() ? std::get_if<Bytes>(&values->back()) : nullptr;
  // The last value must be the emptied block; anything else means the split did not point at it.
  if (last == nullptr || !last->empty()) return Unexpected(WireFault::badValue);
  *last = std::move(block);
  return message;
}

}  // namespace vek::channel

/*
 * Checks the encoder and the decoder against bytes written out by hand as well as against each
 * other, so a mistake made the same way in both still shows. Small helpers build frames and bodies
 * from raw bytes; most tests then walk a table of named cases through encodeFrame, decodeFrame or
 * the split decoding. Refusals are compared by their exact fault, which also fixes which check
 * wins when several could apply. The cases share no state, and a table's messages live as long as
 * the loop that encodes them, as the splices of a frame point into its message.
 */
#include "channel/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vek::channel {
namespace {

using Byteset = std::vector<std::uint8_t>;

// A frame around hand-written MessagePack body bytes.
Byteset framed(const Byteset& body) {
  Byteset frame(WireLimits::headerLength + body.size());
  // Most significant byte first: the shifts run 24, 16, 8, 0, so a body of 5000 bytes (0x1388)
  // gets the header 00 00 13 88. The length is always the true one; cases that need a false length
  // write their header by hand.
  for (std::size_t i = 0; i < WireLimits::headerLength; ++i) {
    frame[i] = static_cast<std::uint8_t>(body.size() >> (8 * (WireLimits::headerLength - 1 - i)));
  }
  for (std::size_t i = 0; i < body.size(); ++i) frame[WireLimits::headerLength + i] = body[i];
  return frame;
}

Byteset operator+(const Byteset& a, const Byteset& b) {
  Byteset joined(a.size() + b.size());
  // Indexes below a.size() come from a, the rest from b counted from its own start; either side
  // may be empty.
  for (std::size_t i = 0; i < joined.size(); ++i) joined[i] = i < a.size() ? a[i] : b[i - a.size()];
  return joined;
}

// A one-argument echo request, [0, 1, "echo:reply:", [ARGUMENT]], around `argument`.
Byteset echoRequestWith(const Byteset& argument) {
  // 0x94 opens an array of four, 0xab announces the 11 bytes of the selector and 0x91 an array of
  // one. The argument must therefore be one complete MessagePack value, or the fault found is
  // about the framing and not about the argument.
  return Byteset{0x94, 0x00, 0x01, 0xab, 'e', 'c', 'h', 'o', ':', 'r', 'e', 'p', 'l', 'y', ':', 0x91} + argument;
}

TEST(Wire, EncodesTheDocumentedExampleByteForByte) {
  const Message request = RequestMessage{.id = 7, .selector = "echo:reply:", .arguments = {std::string("hi")}};
  // The length 0x15 is 21: 4 bytes up to the selector's length byte, 11 of selector, then 6 for
  // the argument list, where 0x92 0x06 opens a pair with the text tag and 0xa2 a text of two
  // bytes.
  const Byteset expected = {0x00, 0x00, 0x00, 0x15, 0x94, 0x00, 0x07, 0xab, 'e', 'c', 'h', 'o', ':', 'r',
                            'e',  'p',  'l',  'y',  ':',  0x91, 0x92, 0x06, 0xa2, 'h', 'i'};
  const auto frame = encodeFrame(request);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->flatten(), expected);
  // Decodes the hand-written bytes, not the encoder's output, so each direction is held to the
  // format by itself.
  EXPECT_EQ(decodeFrame(expected), request);

  const Byteset greeting = {0x00, 0x00, 0x00, 0x03, 0x92, 0x04, 0x01};
  // The temporary message is gone after this statement. The frame stays usable because a greeting
  // has no text or byte payload that a splice could point to.
  const auto greetingFrame = encodeFrame(GreetingMessage{});
  ASSERT_TRUE(greetingFrame);
  EXPECT_EQ(greetingFrame->flatten(), greeting);
  EXPECT_EQ(decodeFrame(greeting), Message(GreetingMessage{}));
}

TEST(Wire, EveryMessageAndValueSurvivesTheRoundTrip) {
  const Bytes large(3000, 0xAB);
  // Integers sit at the ends of their ranges, where a narrower type or the wrong sign would change
  // them.
  const std::vector<Value> everyType = {true,
                                        std::numeric_limits<std::int32_t>::min(),
                                        std::numeric_limits<std::uint32_t>::max(),
                                        std::numeric_limits<std::int64_t>::min(),
                                        std::numeric_limits<std::uint64_t>::max(),
                                        std::string("Grüße \xF0\x9F\x91\x8B"),
                                        Bytes{0, 1, 2}};
  struct Case {
    const char* name;
    Message message;
    // How many payloads reach spliceThreshold: 3000 bytes and 2000 characters give 2, while short
    // texts are copied and give 0.
    std::size_t splices;
  };
  const Case cases[] = {
      {"request of every type", RequestMessage{.id = 1, .selector = "typed:reply:", .arguments = everyType}, 0},
      {"absent and empty values",
       RequestMessage{.id = 2, .selector = "x:", .arguments = {Absent{ValueType::text}, std::string(), Bytes{}, false}},
       0},
      {"small integers in a wide type", ReplyMessage{.id = 3, .values = {std::int64_t{5}, std::uint64_t{0}, std::int32_t{-1}}}, 0},
      {"reply without values", ReplyMessage{.id = std::numeric_limits<std::uint64_t>::max(), .values = {}}, 0},
      {"one-way with a large payload, spliced not copied",
       OneWayMessage{.selector = "deliverWithBuffer:", .arguments = {large, std::string(2000, 'x')}}, 2},
      {"error", ErrorMessage{.id = 9, .code = 1, .description = "request not answered"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frame = encodeFrame(c.message);
    // Ends the whole test, not just this case, since the lines below dereference the frame.
    ASSERT_TRUE(frame);
    // Flattened bytes look the same whether a payload was copied or spliced, so only this count
    // tells the two apart.
    EXPECT_EQ(frame->splices.size(), c.splices);
    const auto whole = frame->flatten();
    // With two splices, size() has to include their 5000 payload bytes besides the frame's own.
    EXPECT_EQ(whole.size(), frame->size());
    EXPECT_EQ(decodeFrame(whole), c.message);
  }
}

TEST(Wire, RefusesFramesAndBodiesThatAreNotMessages) {
  struct Case {
    const char* name;
    Byteset frame;
    WireFault fault;
  };
  // Many cases sit one step past a limit: 0x00400001 is maxBodyLength + 1, and the error code is
  // 2^32. The oversized frames carry almost no body, so the length check has to come before the
  // one for truncation. The 65 arguments (0xdc 0x00 0x41) are followed by 195 zero bytes, so the
  // array is not cut short and the count itself must be refused during parsing. Maps and
  // extensions fail as notMessagePack, but a float gets as far as its tag and fails as badValue.
  const Case cases[] = {
      {"length 0", {0, 0, 0, 0}, WireFault::emptyBody},
      {"length above the cap", {0x00, 0x40, 0x00, 0x01, 0x90}, WireFault::oversizedBody},
      {"length 0xffffffff", {0xff, 0xff, 0xff, 0xff}, WireFault::oversizedBody},
      {"header cut short", {0, 0}, WireFault::truncatedFrame},
      {"body cut short", {0, 0, 0, 10, 0x94, 0x00}, WireFault::truncatedFrame},
      {"bytes after the frame", framed({0x93, 0x01, 0x01, 0x90}) + Byteset{0}, WireFault::trailingBytes},
      {"a type byte MessagePack never uses", framed({0xc1}), WireFault::notMessagePack},
      {"an array cut short inside the body", framed({0x94, 0x00, 0x01}), WireFault::notMessagePack},
      {"two values in one body", framed({0x93, 0x01, 0x01, 0x90, 0xc0}), WireFault::trailingBytes},
      {"a map", framed({0x81, 0x00, 0x00}), WireFault::notMessagePack},
      {"an extension value", framed({0xd4, 0x01, 0x00}), WireFault::notMessagePack},
      {"nested deeper than a value pair", framed(echoRequestWith({0x92, 0x06, 0x91, 0x90})), WireFault::notMessagePack},
      {"65 arguments", framed(Byteset{0x94, 0x00, 0x01, 0xa1, 'x', 0xdc, 0x00, 0x41} + Byteset(65 * 3, 0)),
       WireFault::notMessagePack},
      {"not an array", framed({0x00}), WireFault::badEnvelope},
      {"an empty array", framed({0x90}), WireFault::badEnvelope},
      {"unknown kind", framed({0x93, 0x09, 0x01, 0x90}), WireFault::badEnvelope},
      {"greeting with a request's elements", framed({0x93, 0x04, 0x01, 0x90}), WireFault::badEnvelope},
      {"greeting without its version", framed({0x91, 0x04}), WireFault::badEnvelope},
      {"request with three elements", framed({0x93, 0x00, 0x01, 0xa1, 'x'}), WireFault::badEnvelope},
      {"negative request id", framed({0x94, 0x00, 0xff, 0xa1, 'x', 0x90}), WireFault::badEnvelope},
      {"arguments not an array", framed({0x94, 0x00, 0x01, 0xa1, 'x', 0xc0}), WireFault::badEnvelope},
      {"error code above 32 bits", framed({0x94, 0x03, 0x01, 0xcf, 0, 0, 0, 1, 0, 0, 0, 0, 0xa0}), WireFault::badEnvelope},
      {"empty selector", framed({0x94, 0x00, 0x01, 0xa0, 0x90}), WireFault::badSelector},
      {"selector as bytes", framed({0x94, 0x00, 0x01, 0xc4, 0x01, 'x', 0x90}), WireFault::badSelector},
      {"selector not UTF-8", framed({0x93, 0x02, 0xa2, 0xc3, 0x28, 0x90}), WireFault::badSelector},
      {"argument without tag", framed(echoRequestWith({0xa2, 'h', 'i'})), WireFault::badValue},
      {"argument pair of three", framed(echoRequestWith({0x93, 0x06, 0xa0, 0xc0})), WireFault::badValue},
      {"unknown tag", framed(echoRequestWith({0x92, 0x08, 0x00})), WireFault::badValue},
      {"tag 0", framed(echoRequestWith({0x92, 0x00, 0xc0})), WireFault::badValue},
      {"int32 of 2^31", framed(echoRequestWith({0x92, 0x02, 0xce, 0x80, 0x00, 0x00, 0x00})), WireFault::badValue},
      {"uint32 of -1", framed(echoRequestWith({0x92, 0x03, 0xff})), WireFault::badValue},
      {"int64 of 2^63", framed(echoRequestWith({0x92, 0x04, 0xcf, 0x80, 0, 0, 0, 0, 0, 0, 0})), WireFault::badValue},
      {"boolean as 1", framed(echoRequestWith({0x92, 0x01, 0x01})), WireFault::badValue},
      {"text as bytes", framed(echoRequestWith({0x92, 0x06, 0xc4, 0x01, 'x'})), WireFault::badValue},
      {"bytes as text", framed(echoRequestWith({0x92, 0x07, 0xa1, 'x'})), WireFault::badValue},
      {"text not UTF-8", framed(echoRequestWith({0x92, 0x06, 0xa1, 0xff})), WireFault::badValue},
      {"a float", framed(echoRequestWith({0x92, 0x04, 0xca, 0, 0, 0, 0})), WireFault::badValue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decodeFrame(c.frame);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.fault) << describe(decoded.error());
  }
}

TEST(Wire, RefusesToEncodeWhatNoPeerCouldDecode) {
  struct Case {
    const char* name;
    Message message;
    EncodeFault fault;
  };
  // ValueType{} is zero, the tag the decoder refuses too. 65 is one more than maxValues. The last
  // payload fills the cap exactly, so the envelope around it pushes the body over.
  const Case cases[] = {
      {"absent value of no type", OneWayMessage{.selector = "x:", .arguments = {Absent{ValueType{}}}}, EncodeFault::invalidValue},
      {"empty selector", OneWayMessage{.selector = "", .arguments = {}}, EncodeFault::invalidValue},
      {"65 values", ReplyMessage{.id = 1, .values = std::vector<Value>(65, true)}, EncodeFault::invalidValue},
      {"text not UTF-8", ReplyMessage{.id = 1, .values = {std::string("\xC3\x28")}}, EncodeFault::invalidValue},
      {"description not UTF-8", ErrorMessage{.id = 1, .code = 1, .description = "\xFF"}, EncodeFault::invalidValue},
      {"body above the cap", OneWayMessage{.selector = "x:", .arguments = {Bytes(WireLimits::maxBodyLength, 0)}},
       EncodeFault::tooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frame = encodeFrame(c.message);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(), c.fault);
  }
}

// A body read in two parts decodes to exactly what the whole body decodes to.
TEST(Wire, BodyReadApartFromItsTrailingBlockDecodesTheSame) {
  // 5000 is 0x1388, the length that the hand-written blocks below announce after 0xc5. It lies
  // well above the minimum of 1024 passed to locateTrailingBytes.
  const Bytes block(5000, 0xEE);
  const auto bodyOf = [](const Message& m) {
    // The result is dereferenced unchecked, so the message must be one that encodes. flatten()
    // copies the payloads while the message is still alive, and the body returned no longer
    // depends on it.
    auto whole = encodeFrame(m)->flatten();
    return Byteset(whole.begin() + WireLimits::headerLength, whole.end());
  };
  struct Case {
    const char* name;
    Byteset body;
    std::size_t headAvailable;  // how much of the body has arrived when it is looked at
    // False means no block may be reported, and the body would be read whole.
    bool splits;
  };
  // Ten bytes of head end inside the selector, so the block cannot be found yet. The last two
  // bodies do split although they are invalid: finding the block does not judge the message. In
  // the last one the block's type byte is at offset 2 and its data at 5, and the array announces
  // three elements but holds two.
  const Case cases[] = {
      {"one-way with the block last", bodyOf(OneWayMessage{.selector = "deliverWithBuffer:", .arguments = {block}}), 64, true},
      {"request with values before the block",
       bodyOf(RequestMessage{.id = 3, .selector = "x:y:z:", .arguments = {true, std::string("ab"), block}}), 64, true},
      {"reply ending in a block", bodyOf(ReplyMessage{.id = 9, .values = {std::int64_t{-1}, block}}), 64, true},
      {"block not last", bodyOf(OneWayMessage{.selector = "x:y:", .arguments = {block, true}}), 64, false},
      {"text last", bodyOf(OneWayMessage{.selector = "x:", .arguments = {std::string(5000, 'a')}}), 64, false},
      {"block too small", bodyOf(OneWayMessage{.selector = "x:", .arguments = {Bytes(100, 1)}}), 64, false},
      {"head not yet arrived", bodyOf(OneWayMessage{.selector = "deliverWithBuffer:", .arguments = {block}}), 10, false},
      // Wrong all the same, read whole or split.
      {"block under a text tag", echoRequestWith(Byteset{0x92, 0x06, 0xc5, 0x13, 0x88} + Byteset(5000, 0)), 64, true},
      {"block as the selector", Byteset{0x93, 0x02, 0xc5, 0x13, 0x88} + Byteset(5000, 0), 64, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::span<const std::uint8_t> body(c.body);
    // The min keeps first() within a body shorter than headAvailable, as asking a span for more
    // than it has is undefined.
    const auto split = locateTrailingBytes(body.first(std::min(c.headAvailable, body.size())), body.size(), 1024);
    ASSERT_EQ(split.has_value(), c.splits);
    if (!split) continue;
    // The head ends where the data starts, so it still holds the block's type byte and length.
    const auto head = body.first(split->data);
    const Bytes rest(body.begin() + static_cast<std::ptrdiff_t>(split->data), body.end());
    // Compares whole results, so a body that is refused must be refused with the same fault both
    // ways.
    EXPECT_EQ(decodeSplitBody(head, *split, rest), decodeBody(body));
  }
}

}  // namespace
}  // namespace vek::channel

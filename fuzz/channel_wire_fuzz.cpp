// Fuzz target: the channel's frame and message decoder, on a stream of frames as
// a peer could send them. Every input must decode to a message or a fault without
// crashing; a message that decodes must encode back to a frame that decodes to
// the same message; a body read with its trailing block apart must decode as the
// whole does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "channel/interface.h"
#include "channel/testing/echo_service.h"
#include "channel/wire.h"

namespace {

using namespace vek::channel;

// Encoding picks the shortest form of every value, so a message that fitted one
// frame always fits another.
void checkRoundTrip(const Message& message) {
  const auto frame = encodeFrame(message);
  if (!frame) std::abort();
  const auto again = decodeFrame(frame->flatten());
  if (!again || !(*again == message)) std::abort();
}

void checkConformance(const Interface& interface, const Message& message) {
  if (const auto* request = std::get_if<RequestMessage>(&message)) {
    if (const Method* method = interface.method(request->selector)) (void)conforms(request->arguments, method->arguments);
  } else if (const auto* oneWay = std::get_if<OneWayMessage>(&message)) {
    if (const Method* method = interface.method(oneWay->selector)) (void)conforms(oneWay->arguments, method->arguments);
  }
}

// A body read with its trailing block apart must decode exactly as read whole.
void checkSplit(std::span<const std::uint8_t> body) {
  const auto split = locateTrailingBytes(body.first(body.size() < 256 ? body.size() : 256), body.size(), 1);
  if (!split) return;
  const Bytes block(body.begin() + static_cast<std::ptrdiff_t>(split->data), body.end());
  if (!(decodeSplitBody(body.first(split->data), *split, block) == decodeBody(body))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Interface interface = testing::echoInterface();
  std::span<const std::uint8_t> rest(data, size);
  // The whole input as one frame, then as a stream of frames the way a reader
  // walks them: header, length check, body.
  (void)decodeFrame(rest);
  while (rest.size() >= WireLimits::headerLength) {
    const auto length = bodyLength(rest.first(WireLimits::headerLength));
    if (!length) break;
    rest = rest.subspan(WireLimits::headerLength);
    const std::size_t take = rest.size() < *length ? rest.size() : *length;
    const auto message = decodeBody(rest.first(take));
    checkSplit(rest.first(take));
    rest = rest.subspan(take);
    if (!message) continue;
    checkConformance(interface, *message);
    checkRoundTrip(*message);
  }
  return 0;
}

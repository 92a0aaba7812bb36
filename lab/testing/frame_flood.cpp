// frame_flood: feeds a helper's socket malformed and random frames, one connection
// each, as a registered client gone wrong would: every one must cost the sender its
// connection and nothing else. Prints how the service answered.
// Usage: vek-frame-flood SOCKET COUNT [SEED]
// Output: "sent N: cut C, answered A, refused R" — refused counts connections the
// service closed before its greeting, so that the frame could not be sent.
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "channel/testing/raw_client.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void appendLength(Bytes& frame, std::uint32_t length) {
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(length >> shift));
}

Bytes randomBytes(std::mt19937_64& random, std::size_t count) {
  Bytes bytes(count);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

// One bad frame, of a kind chosen by `random`: lengths the receiver must refuse
// before reading, bodies that are not MessagePack, MessagePack that is not a
// message, messages no interface has, and frames that stop short.
Bytes badFrame(std::mt19937_64& random) {
  Bytes frame;
  switch (random() % 7) {
    case 0:  // no body
      appendLength(frame, 0);
      break;
    case 1:  // more than the largest body, announced and then not sent
      appendLength(frame, static_cast<std::uint32_t>((4U << 20) + 1 + random() % 1000));
      break;
    case 2: {  // random bytes of the announced length
      const auto body = randomBytes(random, 1 + random() % 300);
      appendLength(frame, static_cast<std::uint32_t>(body.size()));
      frame.insert(frame.end(), body.begin(), body.end());
      break;
    }
    case 3: {  // a well-formed array of the wrong shape: kind 9, a map, a float
      const Bytes body = {0x93, 0x09, 0x80, 0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0};
      appendLength(frame, static_cast<std::uint32_t>(body.size()));
      frame.insert(frame.end(), body.begin(), body.end());
      break;
    }
    case 4: {  // a request for a selector no helper exports
      const Bytes body = {0x94, 0x00, 0x01, 0xa7, 'n', 'o', 'S', 'u', 'c', 'h', ':', 0x90};
      appendLength(frame, static_cast<std::uint32_t>(body.size()));
      frame.insert(frame.end(), body.begin(), body.end());
      break;
    }
    case 5: {  // a valid prefix and trailing garbage in the same body
      Bytes body = {0x93, 0x02, 0xa1, 'x', 0x90};
      const auto tail = randomBytes(random, 1 + random() % 16);
      body.insert(body.end(), tail.begin(), tail.end());
      appendLength(frame, static_cast<std::uint32_t>(body.size()));
      frame.insert(frame.end(), body.begin(), body.end());
      break;
    }
    default: {  // a body that stops short, then the sender goes
      const auto body = randomBytes(random, 1 + random() % 64);
      appendLength(frame, static_cast<std::uint32_t>(body.size() + 10));
      frame.insert(frame.end(), body.begin(), body.end());
      break;
    }
  }
  return frame;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: vek-frame-flood SOCKET COUNT [SEED]\n";
    return 2;
  }
  const std::string socket = argv[1];
  const unsigned long count = std::stoul(argv[2]);
  std::mt19937_64 random(argc > 3 ? std::stoull(argv[3]) : 1);
  unsigned long cut = 0, answered = 0, refused = 0;
  for (unsigned long sent = 0; sent < count; ++sent) {
    const auto fd = vek::channel::testing::connectGreeted(socket);
    if (!fd.valid()) {
      ++refused;
      continue;
    }
    const Bytes frame = badFrame(random);
    if (!vek::channel::testing::sendAll(fd.get(), frame)) {
      ++refused;
      continue;
    }
    // The sender is done: a frame that stopped short stays short.
    ::shutdown(fd.get(), SHUT_WR);
    // Anything that comes back before the close is an answer the frame should not have had.
    pollfd ready{fd.get(), POLLIN, 0};
    if (::poll(&ready, 1, 5000) != 1) {
      ++answered;
      continue;
    }
    if (vek::channel::testing::readMessage(fd.get())) {
      ++answered;
    } else {
      ++cut;
    }
  }
  std::cout << "sent " << count << ": cut " << cut << ", answered " << answered << ", refused " << refused << "\n";
  return 0;
}

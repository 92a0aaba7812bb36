#include "channel/frame_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <variant>
#include <vector>

namespace vek::channel {
namespace {

using namespace std::chrono_literals;
using Fault = ByteSource::Fault;
using Chunk = std::vector<std::uint8_t>;

constexpr std::chrono::milliseconds frameTimeout = 10s;

// One step of what a peer does: send some bytes, or a fault of the source
// (nothingYet: a pause, after which the reader is asked again). Each step may
// first let time pass.
struct Step {
  std::variant<Chunk, Fault> what;
  std::chrono::milliseconds after{0};
};

// Plays a script to the reader and keeps the clock it reads. Bytes a read has no
// room for stay for the next read, as a socket keeps them; past the script's end
// the peer has gone.
class ScriptedSource final : public ByteSource {
 public:
  explicit ScriptedSource(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

  base::Expected<std::size_t, Fault> receive(std::span<std::uint8_t> into) override {
    if (steps_.empty()) return base::Unexpected(Fault::closed);
    Step& step = steps_.front();
    now_ += step.after;
    step.after = {};
    if (const auto* fault = std::get_if<Fault>(&step.what)) {
      const Fault taken = *fault;
      steps_.pop_front();
      return base::Unexpected(taken);
    }
    Chunk& chunk = std::get<Chunk>(step.what);
    const std::size_t n = std::min(into.size(), chunk.size());
    std::copy_n(chunk.begin(), n, into.begin());
    chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (chunk.empty()) steps_.pop_front();
    return n;
  }

  [[nodiscard]] std::chrono::steady_clock::time_point now() const { return now_; }

 private:
  std::deque<Step> steps_;
  std::chrono::steady_clock::time_point now_{};
};

Chunk frameOf(const Message& message) {
  const auto frame = encodeFrame(message);
  return frame ? frame->flatten() : Chunk{};
}

Message ping(std::string text = "ping") { return OneWayMessage{.selector = "ping:", .arguments = {std::move(text)}}; }
// A request whose last argument is a byte block: read straight into its own memory.
Message carrying(std::size_t bytes) {
  return RequestMessage{.id = 9, .selector = "deliver:", .arguments = {Bytes(bytes, 0x5A)}};
}
// A body larger than the buffer that ends in no byte block: read whole.
Message longText(std::size_t bytes) { return ping(std::string(bytes, 'x')); }

Chunk header(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

Chunk slice(const Chunk& bytes, std::size_t from, std::size_t to = SIZE_MAX) {
  to = std::min(to, bytes.size());
  return {bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to)};
}

Chunk operator+(Chunk a, const Chunk& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Steps of `bytes` cut into pieces of `size`.
std::vector<Step> piecesOf(const Chunk& bytes, std::size_t size) {
  std::vector<Step> steps;
  for (std::size_t at = 0; at < bytes.size(); at += size) steps.push_back({slice(bytes, at, at + size)});
  return steps;
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The messages read, then the end that stopped the reader.
struct Outcome {
  std::vector<Message> messages;
  FrameEnd end = FrameEnd::closed;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Reads as the channel's loop does: whenever bytes have arrived, and with the
// frame's deadline enforced between arrivals.
Outcome readAll(std::vector<Step> steps, std::size_t* mostHeld = nullptr) {
  ScriptedSource source(std::move(steps));
  FrameReader reader(source, frameTimeout, [&source] { return source.now(); });
  Outcome outcome;
  while (true) {
    auto message = reader.next();
    if (mostHeld != nullptr) *mostHeld = std::max(*mostHeld, reader.heldBytes());
    if (!message) {
      outcome.end = message.error();
      return outcome;
    }
    if (*message) {
      outcome.messages.push_back(**std::move(message));
    } else if (const auto deadline = reader.deadline(); deadline && source.now() > *deadline) {
      outcome.end = FrameEnd::timedOut;
      return outcome;
    }
  }
}

// Whatever pieces the bytes arrive in, the reader gives the same whole messages.
TEST(FrameReader, GathersMessagesFromAnyPieces) {
  const Chunk small = frameOf(ping());
  // The first frame fills the buffer but for a few bytes, so that the second one
  // straddles its end and must be moved to the front.
  const Message nearlyFull = longText(FrameReader::bufferSize - 40);
  const Chunk filling = frameOf(nearlyFull);
  const Chunk block = frameOf(carrying(300'000));
  const Chunk text = frameOf(longText(200'000));
  // A body of exactly the largest length allowed.
  const std::size_t near = WireLimits::maxBodyLength - 100;
  const std::size_t overhead = frameOf(carrying(near)).size() - WireLimits::headerLength - near;
  const Message largest = carrying(WireLimits::maxBodyLength - overhead);
  const Chunk atLimit = frameOf(largest);
  ASSERT_EQ(atLimit.size(), WireLimits::headerLength + WireLimits::maxBodyLength);

  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Message> messages;
  };
  const std::vector<Case> cases = {
      {"one frame in one piece", {{small}}, {ping()}},
      {"a header split across reads", {{slice(small, 0, 1)}, {slice(small, 1, 3)}, {slice(small, 3)}}, {ping()}},
      {"a body a byte at a time", piecesOf(small, 1), {ping()}},
      {"two frames in one piece", {{small + frameOf(ping("pong"))}}, {ping(), ping("pong")}},
      {"a frame straddling the buffer's end", piecesOf(filling + small + small, 5000), {nearlyFull, ping(), ping()}},
      {"a byte block larger than the buffer", piecesOf(small + block + small, 7000), {ping(), carrying(300'000), ping()}},
      {"a byte block with the next frame right behind", {{block + small}}, {carrying(300'000), ping()}},
      {"a text larger than the buffer", piecesOf(text + small, 65'536), {longText(200'000), ping()}},
      {"the largest body allowed", piecesOf(atLimit, 1 << 20), {largest}},
      {"an idle peer between frames is waited for",
       {{small}, {Fault::nothingYet, 60s}, {Fault::nothingYet, 60s}, {small, 60s}}, {ping(), ping()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAll(c.steps), (Outcome{c.messages, FrameEnd::closed}));
  }
}

TEST(FrameReader, EndsOnEveryFault) {
  const Chunk small = frameOf(ping());
  const Chunk block = frameOf(carrying(100'000));
  const Chunk undecodable = header(3) + Chunk{0x93, 0x02, 0xc1};  // 0xc1 is never MessagePack
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {"an empty body", {{small + header(0)}}, {{ping()}, FrameEnd::badLength}},
      {"one byte over the limit", {{header(WireLimits::maxBodyLength + 1) + Chunk(100, 0)}}, {{}, FrameEnd::badLength}},
      {"the largest length there is", {{header(0xFFFFFFFF)}}, {{}, FrameEnd::badLength}},
      {"not a message", {{undecodable + small}}, {{}, FrameEnd::undecodable}},
      {"peer gone within a header", {{slice(small, 0, 2)}}, {{}, FrameEnd::closed}},
      {"peer gone within a body", {{slice(small, 0, 6)}, {Fault::closed}}, {{}, FrameEnd::closed}},
      {"peer gone within a large body", {{slice(block, 0, 80'000)}}, {{}, FrameEnd::closed}},
      {"a piece refused", {{small}, {Fault::refused}}, {{ping()}, FrameEnd::refused}},
      {"silence within a frame", {{slice(small, 0, 5)}, {Fault::nothingYet, 10001ms}}, {{}, FrameEnd::timedOut}},
      {"silence within a large body", {{slice(block, 0, 70'000)}, {Fault::nothingYet, 11s}}, {{}, FrameEnd::timedOut}},
      {"a frame dribbling past the limit", piecesOf(slice(small, 0, 5), 1) + std::vector<Step>{{slice(small, 5), 10001ms}},
       {{}, FrameEnd::timedOut}},
      {"a large body past the limit", {{slice(block, 0, 70'000)}, {slice(block, 70'000), 11s}}, {{}, FrameEnd::timedOut}},
      // Bytes of the next frame that came with the previous one start its clock
      // when its reading begins.
      {"the next frame's head, then nothing in time", {{small + slice(small, 0, 3)}, {slice(small, 3), 11s}},
       {{ping()}, FrameEnd::timedOut}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAll(c.steps), c.expected);
  }
}

// A header announcing the largest body costs nothing until the body's bytes come,
// and then memory in step with them; a large frame's memory goes with it.
TEST(FrameReader, MemoryFollowsTheBytesThatCame) {
  const Chunk small = frameOf(ping());
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::size_t mostHeld;
  };
  const std::vector<Case> cases = {
      {"a largest header, then silence", {{header(WireLimits::maxBodyLength)}, {Fault::nothingYet}}, FrameReader::bufferSize},
      {"a largest header and 100 KB of its body",
       {{header(WireLimits::maxBodyLength) + Chunk(100'000, 0)}, {Fault::nothingYet}},
       FrameReader::largeStep},
      {"a largest header and 1 MB of its body",
       piecesOf(header(WireLimits::maxBodyLength) + Chunk(1'000'000, 0), 60'000) + std::vector<Step>{{Fault::nothingYet}},
       2'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t mostHeld = 0;
    (void)readAll(c.steps, &mostHeld);
    EXPECT_LE(mostHeld, c.mostHeld);
  }

  ScriptedSource source(piecesOf(frameOf(carrying(1'000'000)) + small, 50'000) + std::vector<Step>{{Fault::nothingYet}});
  FrameReader reader(source, frameTimeout, [&source] { return source.now(); });
  auto large = reader.next();
  ASSERT_TRUE(large && *large);
  EXPECT_EQ(reader.heldBytes(), 0u) << "the large frame's memory left with its message";
  auto after = reader.next();
  ASSERT_TRUE(after && *after);
  EXPECT_EQ(**after, ping());
  const auto pause = reader.next();
  ASSERT_TRUE(pause);
  EXPECT_FALSE(*pause);
  EXPECT_EQ(reader.heldBytes(), 0u) << "nothing under way: no buffer held";
}

}  // namespace
}  // namespace vek::channel

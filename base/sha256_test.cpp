/*
 * Compares digests with independent answers: fixed vectors, the portable routine, and the
 * sha256sum program where it is installed. Whole-message hashing is checked first against these,
 * and its result then serves as the expected value for messages fed in pieces. The parameterised
 * suite forces one folding routine at a time, while the other tests mostly use whichever routine a
 * default hasher picks. Random messages come from fixed seeds, so a failing length or split recurs
 * on the next run.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace vek::base {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the high half of each byte first, in lowercase, so 0xe3 becomes "e3"; the vectors and
// sha256sum's output are compared with it as strings.
std::string hex(const VEKSHA256::Digest& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const auto byte : digest) {
    text += digits[byte >> 4];
    text += digits[byte & 0xF];
  }
  return text;
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Keeps the low 8 bits of each draw. The generator is passed by reference and moves on, so each
// call in a loop gets fresh content.
Bytes randomBytes(std::size_t size, std::mt19937& random) {
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

struct Vector {
  std::string name;
  std::string message;
  std::string digest;
};

const std::vector<Vector>& nistVectors() {
  // The million-byte message is exactly 15625 blocks of 64, so nothing is pending at the end and
  // the padding fills a block of its own.
  static const std::vector<Vector> vectors = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"one million a", std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  return vectors;
}

TEST(VEKSHA256, FIPS180ExamplesAndNISTVectors) {
  for (const auto& c : nistVectors()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(VEKSHA256::hash(c.message)), c.digest);
  }
}

// Each way of folding blocks, forced, against the same vectors; the SHA
// instructions are compared with the portable routine directly on every length
// around the block and padding edges and on pieces split across blocks.
class VEKSHA256Routine : public ::testing::TestWithParam<VEKSHA256::Routine> {
 protected:
  void SetUp() override {
    // A hasher asked for an unavailable routine quietly falls back to the portable one, so without
    // this skip the suite would pass by comparing portable code with itself. Skipping in SetUp
    // keeps the test body from running.
    if (!VEKSHA256::available(GetParam())) GTEST_SKIP() << "this CPU lacks the SHA extensions";
  }
  VEKSHA256::Digest digest(std::span<const std::uint8_t> bytes) const {
    VEKSHA256 hasher(GetParam());
    hasher.update(bytes);
    return hasher.finish();
  }
};

TEST_P(VEKSHA256Routine, NISTVectors) {
  for (const auto& c : nistVectors()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(digest(bytesOf(c.message))), c.digest);
  }
  // Several megabytes in one update: the routines' own loop over many blocks.
  const Bytes long64(16 * 1024 * 1024 + 3, 0x5a);
  VEKSHA256 portable(VEKSHA256::Routine::portable);
  portable.update(long64);
  // The size makes 262144 whole blocks handed over in a single call, plus a 3-byte tail that has
  // to wait for the padding.
  EXPECT_EQ(digest(long64), portable.finish());
}

TEST_P(VEKSHA256Routine, AgreesWithThePortableRoutineOnEveryLengthAndSplit) {
  std::mt19937 random(99);
  // Length 55 is the longest that still pads into one block (55 + 1 + 8 = 64); 56 already needs a
  // second. The range passes this edge again at 119/120 and 183/184.
  for (std::size_t length = 0; length <= 200; ++length) {
    SCOPED_TRACE("length " + std::to_string(length));
    const Bytes message = randomBytes(length, random);
    VEKSHA256 portable(VEKSHA256::Routine::portable);
    portable.update(message);
    const auto expected = portable.finish();
    EXPECT_EQ(digest(message), expected);
    // Split in three at points that move across the block edge.
    const std::span<const std::uint8_t> all(message);
    // For length 200 the pieces are 66, 67 and 67 bytes: the first leaves 2 pending, the second
    // fills that block and leaves 5, the third leaves 8. For lengths 0 and 1 the first two pieces
    // are empty.
    const std::size_t first = length / 3, second = first + (length - first) / 2;
    VEKSHA256 pieces(GetParam());
    pieces.update(all.first(first));
    pieces.update(all.subspan(first, second - first));
    pieces.update(all.subspan(second));
    EXPECT_EQ(pieces.finish(), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Routines, VEKSHA256Routine,
                         ::testing::Values(VEKSHA256::Routine::portable, VEKSHA256::Routine::shaExtensions),
                         [](const ::testing::TestParamInfo<VEKSHA256::Routine>& routine) {
                           // The returned text becomes part of the test's name, where GoogleTest
                           // accepts only letters, digits and underscores.
                           return routine.param == VEKSHA256::Routine::portable ? std::string("portable")
                                                                             : std::string("shaExtensions");
                         });

TEST(VEKSHA256, TheFastestRoutineIsOneThisCPURuns) {
  EXPECT_TRUE(VEKSHA256::available(VEKSHA256::Routine::portable));
  EXPECT_TRUE(VEKSHA256::available(VEKSHA256::fastest()));
  // Comparing the two booleans checks both directions: the extensions are chosen when the CPU has
  // them, and not otherwise.
  EXPECT_EQ(VEKSHA256::fastest() == VEKSHA256::Routine::shaExtensions,
            VEKSHA256::available(VEKSHA256::Routine::shaExtensions));
}

// Every length from 0 to 300 crosses each padding boundary (55/56/63/64 bytes and
// their multiples) with random content; coreutils is the independent reference.
TEST(VEKSHA256, AgreesWithSha256sumOnEveryLengthUpTo300) {
  if (std::system("command -v sha256sum >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "sha256sum is not installed; the cross-check against coreutils needs it";
  }
  constexpr std::size_t maxLength = 300;
  std::mt19937 random(20240501);
  // The process id keeps test processes running at the same time out of each other's folder.
  const auto folder = std::filesystem::temp_directory_path() / ("vek-sha256-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  std::vector<std::string> ours;
  for (std::size_t length = 0; length <= maxLength; ++length) {
    const Bytes bytes = randomBytes(length, random);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // sha256sum opens the file.
    std::ofstream(folder / std::to_string(length), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ours.push_back(hex(VEKSHA256::hash(bytes)));
  }

  // One sha256sum run over all files; its lines come back in argument order.
  std::string command = "cd '" + folder.string() + "' && sha256sum";
  for (std::size_t length = 0; length <= maxLength; ++length) {
    command += ' ';
    command += std::to_string(length);
  }
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 4096> chunk;
  while (const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
  // The output has been read to its end by now, so the child cannot be stuck writing to a full
  // pipe while this waits for it.
  const int status = pclose(pipe);
  // Comes before the assertion below, which leaves the test on failure and would skip the cleanup.
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

  std::istringstream lines(output);
  std::string digest, name;
  std::size_t compared = 0;
  while (lines >> digest >> name) {
    SCOPED_TRACE("length " + name);
    // Stops at the first name out of step, because every later digest would then be compared with
    // the wrong message.
    ASSERT_EQ(name, std::to_string(compared));
    EXPECT_EQ(ours[compared], digest);
    ++compared;
  }
  // Catches output that ends early, which the loop alone would accept: 301 lines are due, for
  // lengths 0 to 300.
  EXPECT_EQ(compared, maxLength + 1);
}

TEST(VEKSHA256, IncrementalEqualsOneShotAtEverySplit) {
  std::mt19937 random(7);
  // Three blocks and a bit: splits land before, on and after block edges.
  const Bytes message = randomBytes(3 * 64 + 9, random);
  const auto expected = VEKSHA256::hash(message);
  const std::span<const std::uint8_t> all(message);
  // The bound is inclusive: at 201 the first piece is the whole message and the later ones are
  // empty. At 64 the pieces are 64, 68 and 69 bytes.
  for (std::size_t first = 0; first <= message.size(); ++first) {
    SCOPED_TRACE("split at " + std::to_string(first));
    const std::size_t second = first + (message.size() - first) / 2;
    VEKSHA256 hasher;
    hasher.update(all.first(first));
    // An empty piece must change nothing, whether a partial block is pending (most splits) or none
    // is (splits at 0, 64, 128 and 192).
    hasher.update({});
    hasher.update(all.subspan(first, second - first));
    hasher.update(all.subspan(second));
    EXPECT_EQ(hasher.finish(), expected);
  }
}

TEST(VEKSHA256, ByteAtATimeAndReuseAfterFinish) {
  const std::string message = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  VEKSHA256 hasher;
  for (const char c : message) {
    const auto byte = static_cast<std::uint8_t>(c);
    hasher.update(std::span(&byte, 1));
  }
  // The 56 bytes never fill a block, so each one goes through the pending buffer; `finish` then
  // adds 72 bytes of padding, making two blocks.
  EXPECT_EQ(hasher.finish(), VEKSHA256::hash(message));
  // finish starts an empty message: nothing of the first one may leak into the next.
  EXPECT_EQ(hasher.finish(), VEKSHA256::hash(std::string_view()));
}

}  // namespace
}  // namespace vek::base

/*
 * Checks drawing, text conversion and ordering of UUIDs. Random draws are judged by their fixed
 * bits, their distinctness and the spread of the other bits; text is compared with a known sample
 * and by round trips.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vek::base {
namespace {

// Version 1 (0x11 in bytes[6]), so reading it back also shows that parseUUID takes versions other
// than 4.
const UUID sample = {{0x6B, 0xA7, 0xB8, 0x10, 0x9D, 0xAD, 0x11, 0xD1, 0x80, 0xB4, 0x00, 0xC0, 0x4F, 0xD4, 0x30, 0xC8}};

TEST(UUID, RandomIsVersion4WithEveryOtherBitDrawn) {
  std::set<UUID> seen;
  // OR gathers the bits ever seen set, from zero; AND keeps the bits never seen clear, so it
  // starts full.
  std::array<std::uint8_t, 16> anyOne{}, allOnes;
  allOnes.fill(0xFF);
  for (int i = 0; i < 1000; ++i) {
    const UUID uuid = UUID::random();
    EXPECT_EQ(uuid.bytes[6] >> 4, 4);
    EXPECT_EQ(uuid.bytes[8] >> 6, 2);
    seen.insert(uuid);
    for (std::size_t b = 0; b < 16; ++b) {
      anyOne[b] |= uuid.bytes[b];
      allOnes[b] &= uuid.bytes[b];
    }
  }
  EXPECT_EQ(seen.size(), 1000U);
  // Over 1000 draws each of the 122 random bits is seen both set and clear.
  for (std::size_t b = 0; b < 16; ++b) {
    SCOPED_TRACE("byte " + std::to_string(b));
    // Masks out the bits random() sets itself: the high four of byte 6 and the high two of byte 8,
    // which leaves 128 - 6 = 122.
    const unsigned fixed = b == 6 ? 0xF0U : b == 8 ? 0xC0U : 0U;
    EXPECT_EQ(anyOne[b] | fixed, 0xFFU);
    EXPECT_EQ(allOnes[b] & ~fixed & 0xFFU, 0U);
  }
}

TEST(UUID, TextIsUpperCaseAndReadsBackInEitherCase) {
  EXPECT_EQ(sample.string(), "6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
  for (const std::string text : {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                                 "6bA7b810-9DaD-11d1-80B4-00c04Fd430C8"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseUUID(text), sample);
  }
  EXPECT_EQ(parseUUID("00000000-0000-0000-0000-000000000000"), UUID{});
  const UUID fresh = UUID::random();
  EXPECT_EQ(parseUUID(fresh.string()), fresh);
}

TEST(UUID, OrderIsTheOrderOfTheTexts) {
  // The first bytes, 0x0F and 0x10, decide the order, as '0' before '1' does in the texts,
  // although every later digit of `low` is higher.
  const UUID low = *parseUUID("0FFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF");
  const UUID high = *parseUUID("10000000-0000-0000-0000-000000000000");
  EXPECT_LT(low, high);
  EXPECT_LT(low.string(), high.string());
}

TEST(ParseUUID, RefusesEverythingButThe36CharacterForm) {
  // Texts of exactly 36 characters pass the length check and must fail at a position: in the
  // shorter braced one, '{' stands where a digit belongs.
  for (const std::string text : {
           "",
           "6BA7B810-9DAD-11D1-80B4-00C04FD430C",     // 35 characters
           "6BA7B810-9DAD-11D1-80B4-00C04FD430C80",   // 37 characters
           "6BA7B8109DAD11D180B400C04FD430C8",        // no dashes
           "6BA7B81-09DAD-11D1-80B4-00C04FD430C8",    // first dash one early
           "6BA7B810-9DAD-11D1-80B400-C04FD430C8",    // last dash misplaced
           "6BA7B810-9DAD-11D1-80B4_00C04FD430C8",    // another separator
           "6BA7B810-9DAD-11D1-80B4-00C04FD430CG",    // not hexadecimal
           "6BA7B810-9DAD-11D1-80B4-00C04FD430C ",
           " 6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
           "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}",  // braces
           "{6BA7B810-9DAD-11D1-80B4-00C04FD430}",    // braces at the right length
           "+BA7B810-9DAD-11D1-80B4-00C04FD430C8",    // sign in front of a group
           "6BA7B810--DAD-11D1-80B4-00C04FD430C8",
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseUUID(text), std::nullopt);
  }
}

}  // namespace
}  // namespace vek::base

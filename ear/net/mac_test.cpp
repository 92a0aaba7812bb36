/*
 * Checks MAC's number, its derived flags and its text, then parseMAC over accepted and refused
 * spellings. The tests are tables of independent cases, traced by their text on failure.
 */
#include "ear/net/mac.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vek::ear {
namespace {

TEST(MAC, DerivedValuesAndText) {
  struct Case {
    std::uint64_t raw;
    std::string text;
    bool multicast, local, universal;
  };
  // The flags come from the two lowest bits of the first octet: 0x01 sets only the multicast bit,
  // 0x02 only the local one, 0x33 and 0xFF both. The zero address sets neither, yet is not
  // universal.
  const std::vector<Case> cases = {
      {0x001A2B3C4D5E, "00:1a:2b:3c:4d:5e", false, false, true},
      {0xFFFFFFFFFFFF, "ff:ff:ff:ff:ff:ff", true, true, false},
      {0x3333FF000001, "33:33:ff:00:00:01", true, true, false},
      {0x01005E7F0001, "01:00:5e:7f:00:01", true, false, false},
      {0x0200000000AB, "02:00:00:00:00:ab", false, true, false},
      {0, "00:00:00:00:00:00", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const MAC mac(c.raw);
    EXPECT_EQ(mac.string(), c.text);
    EXPECT_EQ(mac.isMulticast(), c.multicast);
    EXPECT_EQ(mac.isLocallyAdministered(), c.local);
    EXPECT_EQ(mac.isUniversalUnicast(), c.universal);
  }
}

TEST(MAC, KeepsOnlyTheLow48Bits) {
  // ABCD lies above bit 47 and is cut off.
  EXPECT_EQ(MAC(0xABCD'001A2B3C4D5EULL).raw, 0x001A2B3C4D5EULL);
  EXPECT_EQ(MAC(0xFFFF'000000000001ULL), MAC(1));
}

TEST(ParseMAC, AcceptsTheTypedInForms) {
  // The literal is split after \xA0 because a hexadecimal escape would otherwise swallow the "ff"
  // that follows.
  const std::vector<std::pair<std::string, std::uint64_t>> accepted = {
      {"00:1A:2b:3C:4d:5e", 0x001A2B3C4D5E},
      {"00-1a-2b-3c-4d-5e", 0x001A2B3C4D5E},
      {"00-1a:2b-3c:4d-5e", 0x001A2B3C4D5E},
      {"a:b:c:d:e:f", 0x0A0B0C0D0E0F},
      {"001a2b3c4d5e", 0x001A2B3C4D5E},
      {" 0A-0b-0C-0d-0E-0f ", 0x0A0B0C0D0E0F},
      {"\n\t00:00:00:00:00:00\r\n", 0},
      {"\xC2\xA0" "ff:ff:ff:ff:ff:ff" "\xE2\x80\xA9", 0xFFFFFFFFFFFF},
  };
  for (const auto& [text, raw] : accepted) {
    SCOPED_TRACE(text);
    // An empty optional never equals a MAC, so a refused input fails here, the all-zero address
    // included.
    EXPECT_EQ(parseMAC(text), MAC(raw));
  }
  EXPECT_EQ(parseMAC(" 0A-0b-0C-0d-0E-0f "), parseMAC("0a0b0c0d0e0f"));
}

TEST(ParseMAC, RefusesEverythingElse) {
  // A trailing colon makes a seventh, empty group, while "00::1a:2b:3c:4d" has six groups with one
  // empty. "001:a:2b:3c:4d:5e" has twelve digits but a group of three.
  for (const std::string text : {"", "   ", "00:1a:2b:3c:4d", "00:1a:2b:3c:4d:5e:6f", "00:1a:2b:3c:4d:5e:",
                                 "00::1a:2b:3c:4d", "001:a:2b:3c:4d:5e", "001a.2b3c.4d5e", "00: 1a:2b:3c:4d:5e",
                                 "+0:1a:2b:3c:4d:5e", "00:1a:2b:3c:4d:5g", "001a2b3c4d5", "001a2b3c4d5e0"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseMAC(text), std::nullopt);
  }
}

}  // namespace
}  // namespace vek::ear

/*
 * Pins down UTF-8 repair and cutting by user-perceived characters with tables of byte strings. The
 * cutting rows are tried from both ends with the same count.
 */
#include "contain/terminate/contain_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vek::contain {
namespace {

const std::string replacement = "\xEF\xBF\xBD";

TEST(ContainText, RepairsIllFormedUTF8) {
  // A literal is split where the next letter would be read as part of the hex escape, as with FF
  // followed by b. The row with a NUL gives its length, since the string would otherwise end at
  // that byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xFF", replacement},
      {std::string("a\xFF") + "b", "a" + replacement + "b"},
      {"\xC3", replacement},      // truncated at the end
      {"\xE2\x82", replacement},  // one maximal subpart, one replacement
      {std::string("\xE2\x82") + "A", replacement + "A"},
      {"\xC0\xAF", replacement + replacement},                    // overlong: each byte is its own subpart
      {"\xED\xA0\x80", replacement + replacement + replacement},  // a surrogate
      {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [input, repaired] : cases) {
    // Prints unprintable bytes escaped, so a failing row with ill-formed input stays readable.
    SCOPED_TRACE(testing::PrintToString(input));
    EXPECT_EQ(ContainText::repairUTF8(input), repaired);
  }
}

TEST(ContainText, CutsAtCharacterBoundaries) {
  const std::string eAcute = "e\xCC\x81";                       // e + combining acute: one character
  const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // regional indicators D E: one character
  struct Case {
    std::string text;
    std::size_t count;
    std::string first;
    std::string last;
  };
  // Counts are characters, not bytes: the flag takes 8 bytes but a count of 1 returns it whole,
  // and CR LF is one character, so the first 2 characters of that 4-byte row are 3 bytes.
  const std::vector<Case> cases = {
      {"", 3, "", ""},
      {"abc", 0, "", ""},
      {"abc", 3, "abc", "abc"},
      {"abcdef", 2, "ab", "ef"},
      {"x" + eAcute + "y", 2, "x" + eAcute, eAcute + "y"},
      {flag + "ab" + flag, 1, flag, flag},
      {"a\r\nb", 2, "a\r\n", "\r\nb"},
      {"\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9t", "t\xC3\xA9"},
      {std::string("a\xFF") + "bc", 2, "a\xFF", "bc"},
      {std::string("ab\xFF") + "c", 2, "ab", std::string("\xFF") + "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " count " + std::to_string(c.count));
    EXPECT_EQ(ContainText::firstCharacters(c.text, c.count), c.first);
    EXPECT_EQ(ContainText::lastCharacters(c.text, c.count), c.last);
  }
}

}  // namespace
}  // namespace vek::contain

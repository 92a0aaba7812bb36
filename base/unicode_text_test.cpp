#include "base/unicode_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vek::base {
namespace {

TEST(TrimWhitespaceAndNewlines, TrimsUnicodeSpacesAtBothEndsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"   ", ""},
      {" \t\r\n abc \n", "abc"},
      {"\xC2\xA0" "S1" "\xC2\xA0", "S1"},                  // no-break space
      {"\xE2\x80\xA8" "x y" "\xE3\x80\x80", "x y"},         // line separator, ideographic space
      {"\xC2\x85" "nel", "nel"},                            // next line
      {"\xE2\x80\x8B" "zw", "\xE2\x80\x8B" "zw"},           // zero-width space is not white space
      {"\xFF ", "\xFF"},                                    // invalid UTF-8 is kept
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(trimWhitespaceAndNewlines(input), expected);
  }
}

TEST(TrimSpaceSeparatorsAndTabs, KeepsLineBreaks) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t 10.0.0.5\t ", "10.0.0.5"},
      {"\xC2\xA0" "x" "\xE2\x80\x83", "x"},              // no-break space, em space
      {"\xE3\x80\x80" "x", "x"},                          // ideographic space
      {"\nx\r", "\nx\r"},                                 // line breaks are not separators
      {"\xE2\x80\xA8" "x", "\xE2\x80\xA8" "x"},           // line separator (Zl) is not Zs
      {" a b ", "a b"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(trimSpaceSeparatorsAndTabs(input), expected);
  }
}

TEST(IsValidUTF8, RefusesEveryIllFormedSequence) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},                // é
      {"\xF4\x8F\xBF\xBF", true},        // U+10FFFF
      {"\xC0\xAF", false},               // overlong "/"
      {"\xE0\x80\xAF", false},           // overlong
      {"\xED\xA0\x80", false},           // a surrogate
      {"\xF4\x90\x80\x80", false},       // above U+10FFFF
      {"\xC3", false},                   // cut short
      {"\x80", false},                   // a continuation byte alone
      {"\xF8\x88\x80\x80\x80", false},   // five-byte form
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isValidUTF8(c.text), c.valid);
  }
}

}  // namespace
}  // namespace vek::base

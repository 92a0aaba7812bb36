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

}  // namespace
}  // namespace vek::base

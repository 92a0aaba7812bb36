#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vek::base {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, RFC4648TestVectorsBothWays) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(base64Encode(bytesOf(plain)), encoded);
    EXPECT_EQ(base64Decode(encoded), bytesOf(plain));
  }
}

TEST(Base64, EveryByteValueAndTheLastTwoLettersOfTheAlphabet) {
  std::vector<std::uint8_t> all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  const std::string text = base64Encode(all);
  EXPECT_EQ(text.substr(text.size() - 8), "/P3+/w==");
  EXPECT_EQ(base64Decode(text), all);
  const std::vector<std::uint8_t> digest(32, 0xFF);
  EXPECT_EQ(base64Encode(digest).size(), 44U);
}

TEST(Base64, RefusesWhatTheEncoderNeverWrites) {
  for (const std::string& text : std::vector<std::string>{
           "Zg",         // no padding
           "Zg=",        // short padding
           "Zm9vY",      // length not a multiple of 4
           "Zg===",      // too much padding
           "====",       // padding only
           "Z===",       // one character cannot hold a byte
           "Zg==Zm8=",   // padding inside the text
           "Zm=v",       // "=" before the last group ends
           "Zm9v\n",     // line break
           "Zm9v Zm9v",  // blank
           "Zm9-",       // URL-safe alphabet
           "Zm9_",
           "Zh==",       // "f" with non-zero unused bits (canonical: Zg==)
           "Zm9=",       // "fo" with non-zero unused bits (canonical: Zm8=)
           std::string("Zm\0v", 4),  // NUL
           "Zm\xC3\xA9",  // a letter outside ASCII
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64Decode(text), std::nullopt);
  }
}

}  // namespace
}  // namespace vek::base

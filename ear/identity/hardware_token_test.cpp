#include "ear/identity/hardware_token.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <string>
#include <vector>

namespace vek::ear {
namespace {

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const auto byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 0xF];
  }
  return text;
}

TEST(HardwareToken, NormalisesEachTextThenHashesTheJoinedText) {
  struct Case {
    std::string name, vendor, product, serial;
    std::string digest;  // printf '%s' NORMALISED | sha256sum
  };
  const std::vector<Case> cases = {
      // vendor|x1|ab12
      {"blanks and a line break", " Vendor ", "X1", "AB12\n",
       "50f5852cb106f03d08fbcf8df028c4e5f84f1005d5ea76987d9d7cefe857f6ee"},
      {"other case and blanks", "VENDOR", "\tx1 ", "  ab12",
       "50f5852cb106f03d08fbcf8df028c4e5f84f1005d5ea76987d9d7cefe857f6ee"},
      // acme|box|äbc
      {"capital A-umlaut", "Acme", "Box", "\xC3\x84" "BC",
       "6e0fde8c1ae4ebaa51f25d58b3fea7b7f9bca50e962095ce2fbdc780e10274ba"},
      // acme|box|s1
      {"no-break space and line separator around", "\xC2\xA0" "Acme" "\xC2\xA0", "Box", "\xC2\xA0" "S1" "\xE2\x80\xA8",
       "6ddd4f95e212061ec343fccc3cb66eb7c19b56d8471345a3d8cc5a7206e857d0"},
      // acme|box|i + U+0307 + 1: the dot stays, whatever the machine's language
      {"capital I with dot above", "Acme", "Box", "\xC4\xB0" "1",
       "808731a58662d9d660e0c4891ed0d838dff34a721326ed129ef0120d5874cecf"},
      // acme|box|ı1: already lower case
      {"dotless i", "Acme", "Box", "\xC4\xB1" "1",
       "0b1f9be6b4c0e447f989a69b210601d5d48a9f67db9c3ae7b9185c8e62a5a8c7"},
      // acme|box|i1: never the Turkish dotless form
      {"capital I", "Acme", "Box", "I1", "461144ee6cc99a24412175678952c2a0c8cdc9545183ebff7331ea04c64d2768"},
      // acme|οδος|σα: final sigma at the end of a word, medial sigma elsewhere
      {"Greek sigma", "Acme", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xA3\xCE\x91",
       "553d929c269596b210f57074337e816c95078e4aea9db179bd9377f506c269b8"},
      // ||s1
      {"empty vendor and product", "", "", "S1", "56c87d74b12d48a2704195107c54fa12a769d70af6e05ef584fbff4d6b8baf18"},
      {"blank vendor and product", "  ", "\n", "S1", "56c87d74b12d48a2704195107c54fa12a769d70af6e05ef584fbff4d6b8baf18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto token = HardwareToken::make(c.vendor, c.product, c.serial);
    ASSERT_TRUE(token);
    EXPECT_EQ(hex(token->digest), c.digest);
  }
}

TEST(HardwareToken, NoSerialNoToken) {
  for (const std::string serial : {"", "   ", "\n\t", "\xC2\xA0\xE2\x80\xA8"}) {
    SCOPED_TRACE(serial);
    EXPECT_EQ(HardwareToken::make("Vendor", "X1", serial), std::nullopt);
  }
}

// Under a Turkish default locale "I" lower-cases to dotless "ı" and "İ" to a
// plain "i": a token that followed the machine's language would name the same
// hardware differently on different Macs.
class HardwareTokenUnderTurkishLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
    ASSERT_TRUE(U_SUCCESS(status));
  }
  void TearDown() override {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(saved_, status);
  }

 private:
  icu::Locale saved_ = icu::Locale::getDefault();
};

TEST_F(HardwareTokenUnderTurkishLocale, LowerCasesTheSameAsEverywhereElse) {
  // acme|box|i1
  EXPECT_EQ(hex(HardwareToken::make("Acme", "Box", "I1")->digest),
            "461144ee6cc99a24412175678952c2a0c8cdc9545183ebff7331ea04c64d2768");
  // acme|box|i + U+0307 + 1
  EXPECT_EQ(hex(HardwareToken::make("Acme", "Box", "\xC4\xB0" "1")->digest),
            "808731a58662d9d660e0c4891ed0d838dff34a721326ed129ef0120d5874cecf");
}

}  // namespace
}  // namespace vek::ear

/*
 * Turns a device's vendor, product and serial texts into one digest: `make` sends each through
 * `normalised`, then joins and hashes the results, giving no token if a text is refused or the
 * serial comes out empty.
 */
#include "ear/identity/hardware_token.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <limits>
#include <string>

#include "base/expected.h"
#include "base/sha256.h"
#include "base/unicode_text.h"

namespace vek::ear {

namespace {

// Trimmed and lower-cased; else why not (ICU cannot take the text's length).
base::Expected<std::string, std::string> normalised(std::string_view text) {
  const std::string trimmed = base::trimWhitespaceAndNewlines(text);
  // Measured after trimming, so padding doesn't count; the check also keeps the narrowing cast
  // below from changing the length.
  if (trimmed.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return base::Unexpected(std::string("too long to lower-case"));
  }
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<std::int32_t>(trimmed.size())));
  // The root locale: the same token on every machine, whatever the user's language.
  unicode.toLower(icu::Locale::getRoot());
  std::string lower;
  // ICU appends to the string it is given, so `lower` must start empty.
  unicode.toUTF8String(lower);
  return lower;
}

}  // namespace

std::optional<HardwareToken> HardwareToken::make(std::string_view vendor, std::string_view product,
                                                 std::string_view serial) {
  const auto serialText = normalised(serial);
  if (!serialText || serialText->empty()) return std::nullopt;
  const auto vendorText = normalised(vendor);
  const auto productText = normalised(product);
  // Only a refused text ends here; an empty one passes, so two blanks and "S1" hash as "||s1".
  if (!vendorText || !productText) return std::nullopt;
  const auto digest = base::VEKSHA256::hash(*vendorText + "|" + *productText + "|" + *serialText);
  return HardwareToken{{digest.begin(), digest.end()}};
}

}  // namespace vek::ear

/*
 * Converts hardware addresses between their 48-bit number and text. parseMAC trims the input,
 * refuses foreign characters, cuts the rest into groups and folds exactly six of them into the
 * number.
 */
#include "ear/net/mac.h"

#include <algorithm>
#include <vector>

#include "base/unicode_text.h"

namespace vek::ear {

std::string MAC::string() const {
  static constexpr char digits[] = "0123456789abcdef";
  // The colons are in place beforehand, so the loop writes only digits, at 0 and 1, 3 and 4, up to
  // 15 and 16.
  std::string text(17, ':');
  for (int octet = 0; octet < 6; ++octet) {
    const auto value = static_cast<unsigned>(raw >> (40 - 8 * octet)) & 0xFFU;
    const auto at = static_cast<std::size_t>(octet) * 3;
    text[at] = digits[value >> 4];
    text[at + 1] = digits[value & 0xFU];
  }
  return text;
}

namespace {

// '0' gives a present value of 0, so callers testing the optional ask whether there is a digit,
// not whether it is non-zero.
std::optional<unsigned> hexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// One octet from one or two hexadecimal digits.
std::optional<unsigned> octet(std::string_view digits) {
  if (digits.empty() || digits.size() > 2) return std::nullopt;
  unsigned value = 0;
  for (const char c : digits) {
    const auto digit = hexDigit(c);
    if (!digit) return std::nullopt;
    value = value << 4 | *digit;
  }
  return value;
}

}  // namespace

std::optional<MAC> parseMAC(std::string_view input) {
  const std::string text = base::trimWhitespaceAndNewlines(input);
  if (text.empty()) return std::nullopt;
  // Only digits and separators: also keeps signs and inner blanks out of the groups.
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c == ':' || c == '-' || hexDigit(c); })) {
    return std::nullopt;
  }
  // The groups are views into `text`, which must stay unchanged until they are folded.
  std::vector<std::string_view> groups;
  const std::string_view view(text);
  if (view.find_first_of(":-") != std::string_view::npos) {
    std::size_t start = 0;
    // Running one step past the end closes the last group. A doubled separator yields an empty
    // group, which octet refuses.
    for (std::size_t i = 0; i <= view.size(); ++i) {
      if (i == view.size() || view[i] == ':' || view[i] == '-') {
        groups.push_back(view.substr(start, i - start));
        start = i + 1;
      }
    }
  } else if (view.size() == 12) {
    // A bare input of another length leaves no groups and fails the count below.
    for (std::size_t i = 0; i < 12; i += 2) groups.push_back(view.substr(i, 2));
  }
  if (groups.size() != 6) return std::nullopt;
  std::uint64_t raw = 0;
  for (const auto group : groups) {
    const auto value = octet(group);
    if (!value) return std::nullopt;
    raw = raw << 8 | *value;
  }
  return MAC(raw);
}

}  // namespace vek::ear

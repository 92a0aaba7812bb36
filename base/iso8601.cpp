/*
 * Turns system clock times into a fixed 20-character UTC text and back, using only calendar
 * arithmetic and single digits. Writing floors the time to seconds, splits it into a date and a
 * time of day, and appends zero-padded fields. Reading runs its checks from cheap to costly:
 * length and separators, digits, field ranges, calendar, clock span. The first check that fails
 * ends it with none.
 */
#include "base/iso8601.h"

namespace vek::base {

namespace {

using std::chrono::system_clock;

// Fills digits from the right into a text of zeros, so 7 at width 2 gives "07". A value of zero or
// below leaves only zeros.
void appendDigits(std::string& text, int value, int width) {
  std::string digits(static_cast<std::size_t>(width), '0');
  for (auto at = digits.rbegin(); at != digits.rend() && value > 0; ++at, value /= 10) {
    *at = static_cast<char>('0' + value % 10);
  }
  text += digits;
}

// The number of `width` ASCII digits at `at`, or none when one is not a digit.
std::optional<int> readDigits(std::string_view text, std::size_t at, std::size_t width) {
  // The caller has checked the text's length, so substr neither throws nor comes up short, and
  // four digits at the most cannot overflow an int.
  int value = 0;
  for (const char c : text.substr(at, width)) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::string formatInternetDateTime(system_clock::time_point time) {
  // A plain duration cast would round toward zero and move times before 1970 forward.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto days = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date(days);
  // Flooring the days keeps this difference non-negative: for -2 s the day is -1 and the remainder
  // 86398 s, which is 23:59:58.
  const std::chrono::hh_mm_ss clock(seconds - days);
  std::string text;
  text.reserve(20);
  appendDigits(text, static_cast<int>(date.year()), 4);
  text += '-';
  appendDigits(text, static_cast<int>(static_cast<unsigned>(date.month())), 2);
  text += '-';
  appendDigits(text, static_cast<int>(static_cast<unsigned>(date.day())), 2);
  text += 'T';
  appendDigits(text, static_cast<int>(clock.hours().count()), 2);
  text += ':';
  appendDigits(text, static_cast<int>(clock.minutes().count()), 2);
  text += ':';
  appendDigits(text, static_cast<int>(clock.seconds().count()), 2);
  text += 'Z';
  return text;
}

std::optional<system_clock::time_point> parseInternetDateTime(std::string_view text) {
  // The length test must stay first, since the indexing after it relies on it.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  const auto year = readDigits(text, 0, 4);
  const auto month = readDigits(text, 5, 2);
  const auto day = readDigits(text, 8, 2);
  const auto hour = readDigits(text, 11, 2);
  const auto minute = readDigits(text, 14, 2);
  const auto second = readDigits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  const std::chrono::year_month_day date(std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day)));
  // Must precede sys_days, which would carry 31 April over into 1 May instead of refusing it.
  if (!date.ok()) return std::nullopt;

  const std::chrono::sys_seconds seconds = std::chrono::sys_days(date) + std::chrono::hours(*hour) +
                                           std::chrono::minutes(*minute) + std::chrono::seconds(*second);
  // The clock counts nanoseconds in 64 bits; converting a time outside its span would overflow.
  constexpr auto earliest = std::chrono::ceil<std::chrono::seconds>(system_clock::time_point::min());
  // Both bounds round inward, so every whole second between them fits the clock's own duration.
  constexpr auto latest = std::chrono::floor<std::chrono::seconds>(system_clock::time_point::max());
  if (seconds < earliest || seconds > latest) return std::nullopt;
  return std::chrono::time_point_cast<system_clock::duration>(seconds);
}

}  // namespace vek::base

/*
 * Checks the date formatter and parser against tables of texts and times, with rows placed at
 * edges such as the epoch, leap days and year ends. Valid texts are run in both directions, so
 * reading and writing are held to the same form. A separate list holds texts the parser must
 * refuse.
 */
#include "base/iso8601.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vek::base {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using Time = system_clock::time_point;

// Fractions before the epoch tell flooring from truncation: -1500 ms must land on second -2, shown
// as 23:59:58, not on second -1.
TEST(InternetDateTime, FormatsUTCToTheSecondBelow) {
  // The nanosecond rows convert to Time implicitly, which compiles only where the system clock
  // ticks in nanoseconds or finer.
  const std::vector<std::pair<Time, std::string>> cases = {
      {sys_days{2024y / May / 1} + 12h, "2024-05-01T12:00:00Z"},
      {Time{}, "1970-01-01T00:00:00Z"},
      {sys_days{2024y / February / 29} + 23h + 59min + 59s + 999'999'999ns, "2024-02-29T23:59:59Z"},
      {Time{} - 1ns, "1969-12-31T23:59:59Z"},
      {Time{} - 1500ms, "1969-12-31T23:59:58Z"},
      {sys_days{1900y / January / 1} + 1s + 1ns, "1900-01-01T00:00:01Z"},
      {sys_days{2262y / January / 1} + 9h + 5min + 7s, "2262-01-01T09:05:07Z"},
  };
  for (const auto& [time, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(formatInternetDateTime(time), text);
  }
}

TEST(InternetDateTime, ReadsTheWrittenFormWithItsRanges) {
  const std::vector<std::pair<std::string, Time>> cases = {
      {"2024-05-01T12:00:00Z", sys_days{2024y / May / 1} + 12h},
      {"1970-01-01T00:00:00Z", Time{}},
      {"1969-12-31T23:59:59Z", Time{} - 1s},
      {"2024-02-29T00:00:00Z", sys_days{2024y / February / 29}},
      {"2000-02-29T00:00:00Z", sys_days{2000y / February / 29}},  // divisible by 400: leap
      {"2023-12-31T23:59:59Z", sys_days{2024y / January / 1} - 1s},
      {"2024-04-30T00:00:00Z", sys_days{2024y / April / 30}},
  };
  for (const auto& [text, time] : cases) {
    SCOPED_TRACE(text);
    // An empty optional compares unequal to every time, so a wrongly refused text fails here
    // without being dereferenced.
    EXPECT_EQ(parseInternetDateTime(text), time);
    // Exact only because the times in this table are whole seconds; a fraction would be lost in
    // the text.
    EXPECT_EQ(formatInternetDateTime(time), text);
  }
}

// The rows reach different checks in the parser. "2024-05-01T12:00:00.5Z" has 22 characters and
// fails on length, "+024-05-01T12:00:00Z" has the right length and separators and fails on its
// digits, and "9999-12-31T23:59:59Z" is a valid date that fails only against the clock's span.
TEST(InternetDateTime, RefusesOtherFormsAndOutOfRangeFields) {
  for (const std::string text : {
           "",
           "2024-05-01t12:00:00Z",       // lower-case t
           "2024-05-01T12:00:00z",       // lower-case z
           "2024-05-01 12:00:00Z",       // blank for T
           "2024-05-01T12:00:00.000Z",   // fraction
           "2024-05-01T12:00:00.5Z",
           "2024-05-01T12:00:00+00:00",  // numeric offset, even a zero one
           "2024-05-01T12:00:00",        // no zone
           "2024-05-01T12:00Z",          // no seconds
           "2024-5-01T12:00:00Z",        // one-digit month
           "20240501T120000Z",           // basic ISO 8601 form
           " 2024-05-01T12:00:00Z",
           "2024-05-01T12:00:00Z\n",
           "+024-05-01T12:00:00Z",       // sign in a number
           "2024-05-01T1a:00:00Z",
           "2024-00-01T12:00:00Z",       // month 0
           "2024-13-01T12:00:00Z",
           "2024-05-00T12:00:00Z",       // day 0
           "2024-04-31T12:00:00Z",       // April has 30 days
           "2023-02-29T12:00:00Z",       // not a leap year
           "1900-02-29T12:00:00Z",       // divisible by 100, not by 400
           "2024-05-01T24:00:00Z",
           "2024-05-01T12:60:00Z",
           "2016-12-31T23:59:60Z",       // leap second
           "9999-12-31T23:59:59Z",       // past the clock's span
           "0001-01-01T00:00:00Z",
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseInternetDateTime(text), std::nullopt);
  }
}

}  // namespace
}  // namespace vek::base

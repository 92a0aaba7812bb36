// The stored date form: RFC 3339 internet date-time in UTC with whole seconds,
// e.g. "2024-05-01T12:00:00Z". In memory a time keeps sub-second precision; the
// text drops the fraction.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vek::base {

// `time` in UTC to the second below it: the fraction is dropped toward the past,
// for times before 1970 too (1969-12-31 23:59:59.5 gives "1969-12-31T23:59:59Z").
[[nodiscard]] std::string formatInternetDateTime(std::chrono::system_clock::time_point time);

// The time of a text of exactly the written form "YYYY-MM-DDTHH:MM:SSZ": upper-case
// "T" and "Z" only (RFC 3339 also allows lower case, this system never writes it),
// no fraction, no numeric offset, no surrounding blanks. Gives none for a month
// outside 1-12, a day the month does not have (29 February only in leap years),
// an hour above 23, a minute above 59, a second above 59 (a leap second has no
// time point to stand for it), and a time the clock cannot represent (its
// nanosecond count spans 1677-09-21 to 2262-04-11).
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> parseInternetDateTime(std::string_view text);

}  // namespace vek::base

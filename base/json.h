// The project's one JSON writer configuration and its one JSON reader.
//
// Writing: objects are std::map-backed, so keys come out sorted at every level;
// output is compact; forward slashes are escaped; invalid UTF-8 in a text is
// replaced rather than thrown. Reading: a whole document is parsed without
// exceptions, and every stored form reads its fields through the typed readers
// below, so all of them agree on what a boolean, an integer or a text is.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/expected.h"

namespace vek::base {

using JSON = nlohmann::json;

std::string writeJSON(const JSON& value);
// The same text laid out for people: one member or element a line, indented by
// two blanks a level; empty objects and arrays stay "{}" and "[]".
std::string writePrettyJSON(const JSON& value);

enum class JSONErrorKind : std::uint8_t {
  dataCorrupted,  // not JSON at all, or a value of the right JSON type that the field cannot take
  typeMismatch,   // a value of another JSON type than the field needs
  keyNotFound,    // a required member is missing
};

struct JSONError {
  JSONErrorKind kind = JSONErrorKind::dataCorrupted;
  std::string description;
  // Where the failing value sits, e.g. "identities[2].macs[0].mac.raw"; empty for
  // the document itself.
  std::string path;

  [[nodiscard]] static JSONError dataCorrupted(std::string description);
  // "expected <expected>, found <the JSON type of found>", e.g. "expected an object, found a number".
  [[nodiscard]] static JSONError typeMismatch(std::string_view expected, const JSON& found);

  friend bool operator==(const JSONError&, const JSONError&) = default;
};

// A whole document. Refused as data corrupted: anything that is not exactly one
// JSON value (trailing text, comments, trailing commas, invalid UTF-8 included)
// and a top level other than an object or an array. A member named twice keeps
// its last value.
[[nodiscard]] Expected<JSON, JSONError> parseJSON(std::string_view text);

// A JSON boolean; a number is not one.
[[nodiscard]] Expected<bool, JSONError> readBool(const JSON& value);
// A JSON string.
[[nodiscard]] Expected<std::string, JSONError> readString(const JSON& value);

namespace detail {

// An integral JSON number as a sign and a magnitude (below 2^63 + 1 when
// negative). A non-number, booleans included, is a type mismatch; a fraction, or
// a number in floating-point form (3.0, 1e2) of 2^53 or more, where it may no
// longer be the integer that was written, is data corrupted.
struct IntegerReading {
  bool negative = false;
  std::uint64_t magnitude = 0;
};
[[nodiscard]] Expected<IntegerReading, JSONError> readIntegerValue(const JSON& value);
[[nodiscard]] JSONError integerOutOfRange(const JSON& value, const std::string& min, const std::string& max);

// `inner` located under `segment` ("key" or "[index]").
[[nodiscard]] JSONError under(std::string_view segment, JSONError inner);

}  // namespace detail

// An integer exactly, in [min, max]. 3 and 3.0 read as 3; 3.5, true, "3" and
// numbers outside the range are refused.
template <std::integral T>
  requires(!std::same_as<T, bool>)
[[nodiscard]] Expected<T, JSONError> readIntegerIn(const JSON& value, T min, T max) {
  const auto reading = detail::readIntegerValue(value);
  if (!reading) return Unexpected(reading.error());
  if (!reading->negative) {
    if (std::cmp_greater_equal(reading->magnitude, min) && std::cmp_less_equal(reading->magnitude, max)) {
      return static_cast<T>(reading->magnitude);
    }
  } else if constexpr (std::is_signed_v<T>) {
    // Two's complement of the magnitude; 2^63 becomes the lowest 64-bit value.
    const auto number = static_cast<std::int64_t>(0 - reading->magnitude);
    if (std::cmp_greater_equal(number, min) && std::cmp_less_equal(number, max)) return static_cast<T>(number);
  }
  return Unexpected(detail::integerOutOfRange(value, std::to_string(min), std::to_string(max)));
}

// An integer exactly, in the whole range of T. Takes one argument, so that
// `readInteger<T>` can be handed to readMember and readArray as it is.
template <std::integral T>
  requires(!std::same_as<T, bool>)
[[nodiscard]] Expected<T, JSONError> readInteger(const JSON& value) {
  return readIntegerIn<T>(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
}

// The member `key` of the object `object`, read by `read` (a function from
// const JSON& to Expected<U, JSONError>). A non-object is a type mismatch, a
// missing member is key-not-found; a failure inside the member names `key` in
// its path. Members not asked for are never looked at.
template <typename Read>
[[nodiscard]] auto readMember(const JSON& object, std::string_view key, Read&& read)
    -> std::invoke_result_t<Read, const JSON&> {
  if (!object.is_object()) return Unexpected(JSONError::typeMismatch("an object", object));
  const auto found = object.find(key);
  if (found == object.end()) {
    return Unexpected(JSONError{JSONErrorKind::keyNotFound, "no member \"" + std::string(key) + "\"", ""});
  }
  auto result = std::forward<Read>(read)(*found);
  if (!result) return Unexpected(detail::under(key, std::move(result).error()));
  return result;
}

// Every element of the array `array` in order, each read by `read`; the first
// failure ends reading and names the element's index in its path.
template <typename Read,
          typename U = std::remove_cvref_t<decltype(*std::declval<std::invoke_result_t<Read, const JSON&>>())>>
[[nodiscard]] Expected<std::vector<U>, JSONError> readArray(const JSON& array, Read&& read) {
  if (!array.is_array()) return Unexpected(JSONError::typeMismatch("an array", array));
  std::vector<U> elements;
  elements.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i) {
    auto element = read(array[i]);
    if (!element) {
      // Appended rather than concatenated: GCC 12 warns falsely (-Wrestrict) on the chain.
      std::string segment = "[";
      segment.append(std::to_string(i)).append("]");
      return Unexpected(detail::under(segment, std::move(element).error()));
    }
    elements.push_back(std::move(*element));
  }
  return elements;
}

}  // namespace vek::base

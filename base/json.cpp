/*
 * Writes JSON values as compact or indented text, and reads documents, booleans, strings and
 * integers into typed results. Both layouts come from one recursive function that appends to a
 * single string and is steered by an indent level, where a negative level means compact. Failures
 * in reading are returned as values: parsing runs without exceptions, and a value's type is
 * checked before its accessor is used. An error starts with an empty path at the value that failed
 * and gains a segment for each enclosing level on its way out.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>

namespace vek::base {

namespace {

// A text as a JSON string: invalid UTF-8 replaced, forward slashes escaped.
void writeString(std::string& out, const std::string& text) {
  // The library's dump supplies the quotes, the other escapes and the UTF-8 replacement. None of
  // its escapes contains a slash, so putting a backslash before each '/' cannot split one.
  for (const char c : JSON(text).dump(-1, ' ', false, JSON::error_handler_t::replace)) {
    if (c == '/') out += '\\';
    out += c;
  }
}

// The shortest text that reads back as the same double, so that a time written as
// seconds with six decimals prints with exactly those decimals.
void writeDouble(std::string& out, double number) {
  // JSON has no token for NaN or infinity, and to_chars would write "nan" or "inf", which no JSON
  // parser has to accept.
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  // The shortest form of a double takes at most 24 characters, so to_chars cannot run out of room
  // and its error code is not looked at.
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, number).ptr;
  const std::string_view written(text, static_cast<std::size_t>(end - text));
  out += written;
  // Keep a number that was a double recognisable as one, e.g. 5.0 rather than 5.
  if (written.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// `indent` < 0 writes compactly; otherwise each member and element goes on a line
// of its own, `indent` levels of two blanks deep.
void newline(std::string& out, int indent) {
  if (indent < 0) return;
  out += '\n';
  out.append(static_cast<std::size_t>(indent) * 2, ' ');
}

// Compact mode has to survive every level: adding one to -1 would give 0 and switch line breaks
// on.
int deeper(int indent) { return indent < 0 ? indent : indent + 1; }

// `indent` is the level of the line on which `value` starts. For {"a":[1]} at level 0, "a" goes on
// level 1, the 1 on level 2, and the "]" back on level 1.
void write(std::string& out, const JSON& value, int indent) {
  switch (value.type()) {
    case JSON::value_t::null:
      out += "null";
      return;
    case JSON::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case JSON::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    // Kept apart from the signed case because 18446744073709551615 would come out as -1 through
    // std::int64_t.
    case JSON::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case JSON::value_t::number_float:
      writeDouble(out, value.get<double>());
      return;
    case JSON::value_t::string:
      writeString(out, value.get_ref<const std::string&>());
      return;
    case JSON::value_t::array: {
      out += '[';
      bool first = true;
      for (const JSON& element : value) {
        if (!first) out += ',';
        first = false;
        newline(out, deeper(indent));
        write(out, element, deeper(indent));
      }
      // If `first` is still true nothing was written, and the closing bracket follows the opening
      // one without a break.
      if (!first) newline(out, indent);
      out += ']';
      return;
    }
    case JSON::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        newline(out, deeper(indent));
        // Keys can hold slashes and invalid UTF-8 just as values can, so they take the same route.
        writeString(out, key);
        out += indent < 0 ? ":" : ": ";
        write(out, member, deeper(indent));
      }
      if (!first) newline(out, indent);
      out += '}';
      return;
    }
    // Neither kind has a JSON form, so the library's dump decides. Listing them instead of using a
    // default lets the compiler warn about a kind that is not handled.
    case JSON::value_t::binary:
    case JSON::value_t::discarded:
      out += value.dump(-1, ' ', false, JSON::error_handler_t::replace);
      return;
  }
}

}  // namespace

std::string writeJSON(const JSON& value) {
  std::string out;
  write(out, value, -1);
  return out;
}

// Starting at level 0 puts the outermost brackets at the margin; no line break follows the last
// one.
std::string writePrettyJSON(const JSON& value) {
  std::string out;
  write(out, value, 0);
  return out;
}

namespace {

// The names carry their article because typeMismatch puts them straight after "found". The three
// number kinds share one name, as the difference lies in storage and not in JSON.
std::string typeName(const JSON& value) {
  switch (value.type()) {
    case JSON::value_t::null:
      return "null";
    case JSON::value_t::boolean:
      return "a boolean";
    case JSON::value_t::number_integer:
    case JSON::value_t::number_unsigned:
    case JSON::value_t::number_float:
      return "a number";
    case JSON::value_t::string:
      return "a string";
    case JSON::value_t::array:
      return "an array";
    case JSON::value_t::object:
      return "an object";
    case JSON::value_t::binary:
    case JSON::value_t::discarded:
      break;
  }
  return "no value";
}

// Below 2^53 a double that holds an integer holds that integer; from 2^53 on,
// neighbouring integers share a double, so the one written is unknown.
constexpr double exactDoubleLimit = 9007199254740992.0;

}  // namespace

// The path is left empty, since only the enclosing readers know where the value sits.
JSONError JSONError::dataCorrupted(std::string description) {
  return {JSONErrorKind::dataCorrupted, std::move(description), ""};
}

JSONError JSONError::typeMismatch(std::string_view expected, const JSON& found) {
  return {JSONErrorKind::typeMismatch, "expected " + std::string(expected) + ", found " + typeName(found), ""};
}

namespace detail {

// Builds the path from the inside out: "c" under "[1]" gives "[1].c", under "b" gives "b[1].c",
// and under "a" gives "a.b[1].c". A dot is left out before an index.
JSONError under(std::string_view segment, JSONError inner) {
  if (inner.path.empty()) {
    inner.path = segment;
  } else if (inner.path.front() == '[') {
    inner.path = std::string(segment) + inner.path;
  } else {
    inner.path = std::string(segment) + "." + inner.path;
  }
  return inner;
}

// Sign and magnitude together cover -2^63 to 2^64 - 1, which no single 64-bit type does; the
// caller applies its own bounds.
Expected<IntegerReading, JSONError> readIntegerValue(const JSON& value) {
  // The checked type decides the accessor: get_ref throws on any other type.
  switch (value.type()) {
    case JSON::value_t::number_unsigned:
      return IntegerReading{false, value.get_ref<const JSON::number_unsigned_t&>()};
    case JSON::value_t::number_integer: {
      const std::int64_t number = value.get_ref<const JSON::number_integer_t&>();
      const auto bits = static_cast<std::uint64_t>(number);
      // Unsigned subtraction wraps where negating the lowest signed value would overflow: -1 has
      // the bits 2^64 - 1 and yields 1, and -2^63 yields 2^63.
      return IntegerReading{number < 0, number < 0 ? 0 - bits : bits};
    }
    case JSON::value_t::number_float: {
      const double number = value.get_ref<const JSON::number_float_t&>();
      // The negated comparison also catches NaN, and it must come before the cast below, which is
      // undefined for doubles too large for the target. Integers beyond 64 bits end up here too,
      // because the parser stores them as doubles.
      if (!(std::fabs(number) < exactDoubleLimit)) {
        return Unexpected(JSONError::dataCorrupted(
            value.dump() + " in floating-point form is not below 2^53 and may not be the integer written"));
      }
      if (std::trunc(number) != number) {
        return Unexpected(JSONError::dataCorrupted(value.dump() + " is not an integer"));
      }
      // -0.0 is not below zero, so it reads as a plain 0 and is accepted for unsigned types.
      return IntegerReading{number < 0, static_cast<std::uint64_t>(std::fabs(number))};
    }
    default:
      return Unexpected(JSONError::typeMismatch("an integer", value));
  }
}

JSONError integerOutOfRange(const JSON& value, const std::string& min, const std::string& max) {
  return JSONError::dataCorrupted(value.dump() + " is outside " + min + "..." + max);
}

}  // namespace detail

Expected<JSON, JSONError> parseJSON(std::string_view text) {
  JSON value = JSON::parse(text, nullptr, /*allow_exceptions=*/false);
  // Tested before the top level, because a discarded value is neither an object nor an array and
  // would get the wrong description.
  if (value.is_discarded()) return Unexpected(JSONError::dataCorrupted("not valid JSON"));
  if (!value.is_object() && !value.is_array()) {
    return Unexpected(JSONError::dataCorrupted("the top level is neither an object nor an array"));
  }
  return value;
}

Expected<bool, JSONError> readBool(const JSON& value) {
  if (!value.is_boolean()) return Unexpected(JSONError::typeMismatch("a boolean", value));
  return value.get_ref<const JSON::boolean_t&>();
}

// The result holds its own string, so it may outlive the document it was read from.
Expected<std::string, JSONError> readString(const JSON& value) {
  if (!value.is_string()) return Unexpected(JSONError::typeMismatch("a string", value));
  return value.get_ref<const JSON::string_t&>();
}

}  // namespace vek::base

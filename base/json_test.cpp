/*
 * Exercises the JSON writers, the parser and the typed readers, largely with tables of texts and
 * expected outcomes. The parser refuses a bare scalar as a document, so the reader tests wrap one
 * in an array and take it out again; that way numbers get the storage kind the parser really gives
 * them. Small helpers turn a result into an optional or a variant, so that a single comparison
 * covers both success and failure. Where the position of a failure matters, its path is compared
 * too.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vek::base {
namespace {

// The members are listed out of order at both levels, so the expected text shows sorting inside
// nested objects as well. The value of "big" is 2^64 - 1, which a signed 64-bit route could not
// print.
TEST(WriteJSON, CompactSortedWithSlashesEscaped) {
  const JSON value = {{"zeta", 1}, {"alpha", {{"b", "x/y"}, {"a", nullptr}}}, {"big", 18446744073709551615ULL}};
  EXPECT_EQ(writeJSON(value), R"({"alpha":{"a":null,"b":"x\/y"},"big":18446744073709551615,"zeta":1})");
}

TEST(WriteJSON, PrettyLaysOutOneMemberALineWithTheSameEscaping) {
  // Braces around key and value pairs make an object, while {1, "x/y"} holds no pairs and becomes
  // an array. The empty containers are spelled out because bare braces would not say which one is
  // meant.
  const JSON value = {{"b", JSON::array()}, {"a", {1, "x/y"}}, {"c", JSON::object()}};
  EXPECT_EQ(writePrettyJSON(value), "{\n  \"a\": [\n    1,\n    \"x\\/y\"\n  ],\n  \"b\": [],\n  \"c\": {}\n}");
  // Layout and escaping must not change the content, so the indented text has to parse back to an
  // equal value.
  EXPECT_EQ(parseJSON(writePrettyJSON(value)).value(), value);
}

TEST(WriteJSON, DoublesPrintTheirShortestExactText) {
  // 5.0 and 0.0 would print without a point and gain ".0"; 1e+21 has an exponent that already
  // marks it as a double, so nothing is added.
  const std::vector<std::pair<double, std::string>> cases = {
      {1704717747.538571, "1704717747.538571"},
      {1714564800.123456, "1714564800.123456"},
      {1.5, "1.5"},
      {-0.75, "-0.75"},
      {5.0, "5.0"},
      {0.0, "0.0"},
      {1e21, "1e+21"},
  };
  for (const auto& [number, text] : cases) EXPECT_EQ(writeJSON(JSON(number)), text);
  EXPECT_EQ(writeJSON(JSON(std::nan(""))), "null");
  EXPECT_EQ(writeJSON(JSON{{"a/b", "c/d"}}), R"({"a\/b":"c\/d"})") << "slashes escaped in keys too";
}

TEST(WriteJSON, ReplacesInvalidUTF8InsteadOfThrowing) {
  // The literal is split because a hex escape takes in every hex digit after it, and "b" is one.
  const JSON value = std::string("a\xFF" "b");
  EXPECT_EQ(writeJSON(value), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(ParseJSON, AcceptsAnObjectOrAnArrayAndReadsBackWhatWasWritten) {
  // The blanks around the document are accepted. The escaped slash is decoded on reading and
  // escaped again on writing, so it appears the same in both texts.
  const auto object = parseJSON(R"( {"b":[1,-2,18446744073709551615],"a":"x\/y"} )");
  ASSERT_TRUE(object);
  EXPECT_EQ(writeJSON(*object), R"({"a":"x\/y","b":[1,-2,18446744073709551615]})");
  const auto array = parseJSON("[]");
  ASSERT_TRUE(array);
  EXPECT_TRUE(array->is_array());
}

// Two different checks are covered: "1", "\"text\"", "true" and "null" are valid JSON and fail
// only on the top-level rule, while the other rows already fail in the parser. Callers see the
// same kind for both.
TEST(ParseJSON, RefusesFragmentsAndMalformedText) {
  for (const std::string text : {
           "", " ", "1", "\"text\"", "true", "null",  // nothing, or a fragment
           "{", "{\"a\":1,}", "[1,]", "{} {}", "{}x", "{\"a\":1 // note\n}", "{'a':1}",
           "[NaN]", "[1e400]",                 // not a JSON number; beyond every double
           "{\"a\":\"\xFF\"}", "[\"\\ud800\"]",  // invalid UTF-8; a lone surrogate
       }) {
    SCOPED_TRACE(text);
    const auto parsed = parseJSON(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, JSONErrorKind::dataCorrupted);
  }
}

// The value read, or none: lets a comparison show the value or its absence.
template <typename T>
std::optional<T> ok(const Expected<T, JSONError>& result) {
  // The optional is named explicitly because a plain value and std::nullopt have no common type
  // for the conditional.
  return result ? std::optional<T>(*result) : std::nullopt;
}

// The first element of a one-element array: the way to get any scalar through the parser.
JSON scalar(const std::string& text) { return parseJSON("[" + text + "]").value().at(0); }

using Outcome = std::variant<std::string, JSONErrorKind>;

// Giving the number back as text lets readers of different widths and signs share one table.
// std::to_string promotes 8-bit types to int, so they print as digits and not as characters.
template <typename T>
Outcome readAs(const JSON& value) {
  const auto result = readInteger<T>(value);
  if (!result) return result.error().kind;
  return std::to_string(*result);
}

TEST(ReadInteger, ExactInTheFieldsWidthAndSign) {
  struct Case {
    std::string text;
    std::function<Outcome(const JSON&)> read;
    Outcome expected;
  };
  constexpr auto corrupted = JSONErrorKind::dataCorrupted;
  constexpr auto mismatch = JSONErrorKind::typeMismatch;
  // The boundary rows pair the last value that fits with the first that does not.
  // 9223372036854775808 is stored as unsigned and fails the range of std::int64_t, whereas
  // 18446744073709551616 and -9223372036854775809 fit no 64-bit integer, are parsed as doubles and
  // fail the 2^53 limit instead.
  const std::vector<Case> cases = {
      {"0", readAs<std::uint8_t>, "0"},
      {"255", readAs<std::uint8_t>, "255"},
      {"256", readAs<std::uint8_t>, corrupted},
      {"-1", readAs<std::uint8_t>, corrupted},
      {"-128", readAs<std::int8_t>, "-128"},
      {"-129", readAs<std::int8_t>, corrupted},
      {"65535", readAs<std::uint16_t>, "65535"},
      {"65536", readAs<std::uint16_t>, corrupted},
      {"4294967295", readAs<std::uint32_t>, "4294967295"},
      {"4294967296", readAs<std::uint32_t>, corrupted},
      {"18446744073709551615", readAs<std::uint64_t>, "18446744073709551615"},
      {"18446744073709551614", readAs<std::uint64_t>, "18446744073709551614"},
      {"18446744073709551616", readAs<std::uint64_t>, corrupted},
      {"9223372036854775807", readAs<std::int64_t>, "9223372036854775807"},
      {"9223372036854775808", readAs<std::int64_t>, corrupted},
      {"-9223372036854775808", readAs<std::int64_t>, "-9223372036854775808"},
      {"-9223372036854775809", readAs<std::int64_t>, corrupted},
      {"-1", readAs<std::uint64_t>, corrupted},
      {"3.0", readAs<std::int64_t>, "3"},
      {"1e2", readAs<std::uint8_t>, "100"},
      {"-0.0", readAs<std::uint8_t>, "0"},
      {"-2.0", readAs<std::int64_t>, "-2"},
      {"3.5", readAs<std::int64_t>, corrupted},
      {"-0.5", readAs<std::int64_t>, corrupted},
      {"9007199254740991.0", readAs<std::uint64_t>, "9007199254740991"},
      // As a double this is 2^53, the same as 9007199254740992.0: not known to be the integer written.
      {"9007199254740993.0", readAs<std::uint64_t>, corrupted},
      {"1e19", readAs<std::uint64_t>, corrupted},
      {"true", readAs<std::uint8_t>, mismatch},
      {"false", readAs<std::uint8_t>, mismatch},
      {"\"3\"", readAs<std::uint8_t>, mismatch},
      {"null", readAs<std::uint8_t>, mismatch},
      {"[3]", readAs<std::uint8_t>, mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.read(scalar(c.text)), c.expected);
  }
}

TEST(ReadInteger, NarrowerBoundsThanTheType) {
  // This is 2^48 - 1, or 281474976710655. The next integer still fits std::uint64_t, so only the
  // bound passed in can refuse it.
  constexpr std::uint64_t max48 = 0xFFFF'FFFF'FFFFULL;
  EXPECT_EQ(ok(readIntegerIn<std::uint64_t>(scalar("281474976710655"), 0, max48)), max48);
  const auto above = readIntegerIn<std::uint64_t>(scalar("281474976710656"), 0, max48);
  ASSERT_FALSE(above);
  // The parentheses around the expected error are needed, as the preprocessor would otherwise
  // split the macro's arguments at the commas inside the braces.
  EXPECT_EQ(above.error(), (JSONError{JSONErrorKind::dataCorrupted, "281474976710656 is outside 0...281474976710655", ""}));
}

TEST(ReadBoolAndString, BooleansAreNotNumbersAndTextsAreNotAnythingElse) {
  EXPECT_EQ(ok(readBool(scalar("true"))), true);
  EXPECT_EQ(ok(readBool(scalar("false"))), false);
  // After C++ unescaping the JSON text is "a\/b", and the parser turns its escaped slash into a
  // plain one.
  EXPECT_EQ(ok(readString(scalar("\"a\\/b\""))), "a/b");
  for (const std::string text : {"1", "0", "\"true\"", "null"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(readBool(scalar(text)).error().kind, JSONErrorKind::typeMismatch);
  }
  EXPECT_EQ(readString(scalar("1")).error(),
            (JSONError{JSONErrorKind::typeMismatch, "expected a string, found a number", ""}));
}

TEST(ReadMember, MissingMembersWrongContainersAndWhereAFailureSits) {
  const JSON document = parseJSON(R"({"a":{"b":[{"c":1},{"c":true}]},"n":5,"extra":"x"})").value();
  EXPECT_EQ(ok(readMember(document, "n", readInteger<int>)), 5);

  const auto missing = readMember(document, "m", readInteger<int>);
  // The path is empty because the failure belongs to the object that lacks the member; the name
  // appears only in the description.
  EXPECT_EQ(missing.error(), (JSONError{JSONErrorKind::keyNotFound, "no member \"m\"", ""}));

  // The inner read fails on the number 5 before it looks for "x", so the path holds just the "n"
  // added by the outer read.
  const auto notObject = readMember(document, "n", [](const JSON& n) { return readMember(n, "x", readInteger<int>); });
  EXPECT_EQ(notObject.error(), (JSONError{JSONErrorKind::typeMismatch, "expected an object, found a number", "n"}));

  const auto readC = [](const JSON& element) { return readMember(element, "c", readInteger<int>); };
  const auto nested = readMember(document, "a", [&](const JSON& a) {
    return readMember(a, "b", [&](const JSON& b) { return readArray(b, readC); });
  });
  // Element 0 reads well and element 1 holds true where an integer is needed. Each reader on the
  // way out adds its own segment, which gives the full path.
  EXPECT_EQ(nested.error(), (JSONError{JSONErrorKind::typeMismatch, "expected an integer, found a boolean", "a.b[1].c"}));
}

TEST(ReadArray, ElementsInOrderAndNothingElse) {
  EXPECT_EQ(ok(readArray(scalar("[3,1,2]"), readInteger<int>)), (std::vector<int>{3, 1, 2}));
  // An empty array is a success with no elements, not a missing value.
  EXPECT_EQ(ok(readArray(scalar("[]"), readInteger<int>)), std::vector<int>{});
  EXPECT_EQ(readArray(scalar("{}"), readInteger<int>).error().kind, JSONErrorKind::typeMismatch);
  // The 1 was already read, but a failure returns only the error and no partial list. The array is
  // the outermost value here, so its index stands alone in the path.
  EXPECT_EQ(readArray(scalar("[1,\"2\"]"), readInteger<int>).error().path, "[1]");
}

}  // namespace
}  // namespace vek::base

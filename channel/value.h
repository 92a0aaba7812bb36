// The values that cross a connection: each argument of a message and each value of
// a reply is one `Value`, tagged on the wire with its `ValueType` (see WIRE.md), and
// each slot of an interface declares the `ArgumentType` it accepts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vek::channel {

using Bytes = std::vector<std::uint8_t>;

// The type tags of the wire; each is also the index of its alternative in `Value`.
enum class ValueType : std::uint8_t {
  boolean = 1,
  int32 = 2,
  uint32 = 3,
  int64 = 4,
  uint64 = 5,
  text = 6,  // UTF-8
  bytes = 7,
};

inline constexpr std::uint8_t lowestValueType = 1;
inline constexpr std::uint8_t highestValueType = 7;

// The absent value of an optional slot; it still names the type it stands for.
struct Absent {
  ValueType type = ValueType::text;

  friend bool operator==(const Absent&, const Absent&) = default;
};

using Value = std::variant<Absent, bool, std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, std::string, Bytes>;

// What one slot of a message or reply accepts: a value of `type`, or, when
// `optional`, also the absent value of that type.
struct ArgumentType {
  ValueType type = ValueType::boolean;
  bool optional = false;

  friend bool operator==(const ArgumentType&, const ArgumentType&) = default;
};

// The tag `value` travels with.
[[nodiscard]] constexpr ValueType typeOf(const Value& value) {
  if (const auto* absent = std::get_if<Absent>(&value)) return absent->type;
  return static_cast<ValueType>(value.index());
}

[[nodiscard]] constexpr bool isAbsent(const Value& value) { return std::holds_alternative<Absent>(value); }

// True when `value` may fill a slot of type `slot`.
[[nodiscard]] constexpr bool fits(const Value& value, const ArgumentType& slot) {
  return typeOf(value) == slot.type && (slot.optional || !isAbsent(value));
}

// An optional text as a value: the text, or the absent text.
[[nodiscard]] inline Value optionalText(std::optional<std::string> text) {
  if (!text) return Absent{ValueType::text};
  return Value(std::move(*text));
}

// The text in `value`; none when it holds the absent text or anything else.
[[nodiscard]] inline std::optional<std::string> optionalText(const Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return std::nullopt;
}

}  // namespace vek::channel

// Interface: the messages one side of a connection accepts, each named by its
// selector with the types of its arguments and, for a request, of its reply. A
// message that does not match, exactly, the interface it is sent to never reaches
// the exported object: the connection it came on is cut.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channel/value.h"

namespace vek::channel {

struct Method {
  std::string selector;
  std::vector<ArgumentType> arguments;
  // The types of the reply's values; none for a one-way message, which has no reply.
  std::optional<std::vector<ArgumentType>> reply;

  [[nodiscard]] bool isRequest() const { return reply.has_value(); }

  friend bool operator==(const Method&, const Method&) = default;
};

struct Interface {
  std::string name;
  std::vector<Method> methods;

  // The method named `selector`; none when the interface has no such message.
  [[nodiscard]] const Method* method(std::string_view selector) const;

  friend bool operator==(const Interface&, const Interface&) = default;
};

// True when `values` fill `slots` one for one.
[[nodiscard]] bool conforms(std::span<const Value> values, std::span<const ArgumentType> slots);

}  // namespace vek::channel

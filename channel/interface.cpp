/*
 * Finds a method by its exact selector, and checks a list of values against argument types
 * position by position.
 */
#include "channel/interface.h"

#include <algorithm>

namespace vek::channel {

const Method* Interface::method(std::string_view selector) const {
  const auto found = std::find_if(methods.begin(), methods.end(), [&](const Method& m) { return m.selector == selector; });
  return found == methods.end() ? nullptr : &*found;
}

bool conforms(std::span<const Value> values, std::span<const ArgumentType> slots) {
  // Equal sizes keep slots[i] in range; two empty lists conform.
  if (values.size() != slots.size()) return false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!fits(values[i], slots[i])) return false;
  }
  return true;
}

}  // namespace vek::channel

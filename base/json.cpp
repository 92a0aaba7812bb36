#include "base/json.h"

namespace vek::base {

std::string writeJSON(const JSON& value) {
  const std::string compact = value.dump(-1, ' ', false, JSON::error_handler_t::replace);
  // Outside strings compact JSON has no "/", so every one found is inside a string.
  std::string out;
  out.reserve(compact.size());
  for (const char c : compact) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace vek::base

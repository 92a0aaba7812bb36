// The containment helper's event line: one compact JSON object a line, keys
// sorted, every forward slash escaped, written to the audit log for each outcome.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vek::contain::ContainEvent {

// {"caller":<caller>,"detail":"<detail>","event":"<event>","time":"<now, ms>"}
// without a line feed; the caller is -1 for a request without caller identity and
// 0 for the helper's own work. When it cannot be written (a text that is not
// UTF-8), {"event":"<event>"} with the name as it is.
[[nodiscard]] std::string line(std::string_view event, std::int32_t caller, std::string_view detail);

}  // namespace vek::contain::ContainEvent

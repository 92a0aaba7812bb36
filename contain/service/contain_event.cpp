#include "contain/service/contain_event.h"

#include <chrono>

#include "base/json.h"
#include "contain/terminate/contain_audit_log.h"

namespace vek::contain::ContainEvent {

std::string line(std::string_view event, std::int32_t caller, std::string_view detail) {
  try {
    // Always the real clock: the log says when things happened, whatever clock
    // the rules are tested with.
    return base::writeJSON({{"time", ContainAuditLog::timestamp(std::chrono::system_clock::now())},
                            {"event", std::string(event)},
                            {"caller", caller},
                            {"detail", std::string(detail)}});
  } catch (...) {
    std::string reduced = "{\"event\":\"";
    reduced += event;
    reduced += "\"}";
    return reduced;
  }
}

}  // namespace vek::contain::ContainEvent

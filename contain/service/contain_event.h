// The containment helper's event line: one compact JSON object a line, keys
// sorted, every forward slash escaped, written to the audit log for each outcome.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/journal_entry.h"

namespace vek::contain::ContainEvent {

// {"caller":<caller>,"detail":"<detail>","event":"<event>","time":"<now, ms>"}
// without a line feed; the caller is -1 for a request without caller identity and
// 0 for the helper's own work. When it cannot be written (a text that is not
// UTF-8), {"event":"<event>"} with the name as it is.
[[nodiscard]] std::string line(std::string_view event, std::int32_t caller, std::string_view detail);

// The same event as one structured journal entry: VEK_EVENT, VEK_CALLER,
// VEK_DETAIL and VEK_TIME as the line has them (absent members left out), the
// message "<event> (caller <caller>): <detail>", and the priority its event name
// deserves (errors, refusals, effects on the machine, the rest). A line that is
// not an event line is the message itself, an error.
[[nodiscard]] base::JournalEntry journalEntry(std::string_view line);

// error: "error", "...-error"; warning: a refusal or a request not carried out
// ("refused", "...-refused", "reject-connection", "rate-limited", "stale",
// "disarmed") and a damaged state file ("state-damaged"); notice: a change to the machine ("killed", "intent-kill",
// "isolate-on", "isolate-off", "quarantine-on", "quarantine-followed",
// "quarantine-release", "quarantine-expired"); info: everything else.
[[nodiscard]] base::LogPriority priority(std::string_view event);

}  // namespace vek::contain::ContainEvent

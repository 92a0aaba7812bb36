/*
 * Writes an event as one JSON line and reads such a line back into a journal entry, whose priority
 * follows from the event name alone. Writer and reader are tied by the member names event, caller,
 * detail and time: one renamed on one side only would silently drop out of the entry.
 */
#include "contain/service/contain_event.h"

#include <array>
#include <chrono>

#include <algorithm>
#include <optional>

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
    // Joined by hand, because the JSON writer may be what threw. The name goes in unescaped, so it
    // must hold no quote or backslash.
    std::string reduced = "{\"event\":\"";
    reduced += event;
    reduced += "\"}";
    return reduced;
  }
}

base::LogPriority priority(std::string_view event) {
  using enum base::LogPriority;
  // The hyphen matters: "isolate-error" is an error, while "errors-seen" falls through to info.
  if (event == "error" || event.ends_with("-error")) return error;
  // A damaged state file is a warning too: it stays refused until an
  // administrator repairs or removes it.
  constexpr std::array<std::string_view, 6> refusals = {"refused",  "reject-connection", "rate-limited",
                                                        "stale",    "disarmed",          "state-damaged"};
  // Plain "refused" has no hyphen before it, so the suffix test misses it and the list must name
  // it.
  if (event.ends_with("-refused") || std::ranges::find(refusals, event) != refusals.end()) return warning;
  constexpr std::array<std::string_view, 8> changes = {"killed",        "intent-kill",         "isolate-on",
                                                       "isolate-off",   "quarantine-on",       "quarantine-followed",
                                                       "quarantine-release", "quarantine-expired"};
  if (std::ranges::find(changes, event) != changes.end()) return notice;
  return info;
}

base::JournalEntry journalEntry(std::string_view line) {
  const auto parsed = base::parseJSON(line);
  // Valid JSON that is no object, such as an array, has no members to look up and is treated like
  // unparsable text.
  if (!parsed || !parsed->is_object()) return {.priority = base::LogPriority::error, .message = std::string(line)};
  const base::JSON& object = *parsed;
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto member = object.find(key);
    if (member == object.end()) return std::nullopt;
    if (member->is_string()) return member->get<std::string>();
    // A number has no string to take, so caller 1234 becomes the text 1234; dumping a string would
    // add quotes and escapes.
    return member->dump();
  };
  // An object without an event gets an empty name, which matches no list and so ranks as info.
  const std::string event = text("event").value_or("");
  base::JournalEntry entry{.priority = priority(event), .message = event};
  const std::array<std::pair<const char*, const char*>, 4> members = {
      {{"VEK_EVENT", "event"}, {"VEK_CALLER", "caller"}, {"VEK_DETAIL", "detail"}, {"VEK_TIME", "time"}}};
  for (const auto& [field, key] : members) {
    if (auto value = text(key)) entry.fields.emplace_back(field, std::move(*value));
  }
  if (const auto caller = text("caller")) entry.message += " (caller " + *caller + ")";
  if (const auto detail = text("detail")) entry.message += ": " + *detail;
  return entry;
}

}  // namespace vek::contain::ContainEvent

// JournalEntry: one entry for the system's log, as a helper hands it over: a
// priority, the line a person reads, and named fields that a site's log pipeline
// forwards as they are. Journal is where entries go, chosen at a program's entry.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vek::base {

// syslog(3)'s levels, by the same numbers.
enum class LogPriority : int { error = 3, warning = 4, notice = 5, info = 6 };

struct JournalEntry {
  LogPriority priority = LogPriority::info;
  std::string message;
  // Upper-case names ("VEK_EVENT"), each value any text.
  std::vector<std::pair<std::string, std::string>> fields;

  bool operator==(const JournalEntry&) const = default;
};

// Takes an entry and never fails: a log that cannot take it loses it.
using Journal = std::function<void(const JournalEntry&)>;

}  // namespace vek::base

#include "ear/relay/refusal_journal.h"

#include <utility>

namespace vek::ear {

RefusalJournal::RefusalJournal(base::Journal journal, std::function<channel::RefusalTally::Clock::time_point()> now)
    : journal_(std::move(journal)), tally_(std::move(now)) {}

void RefusalJournal::refused(const channel::PeerIdentity& caller, const std::string& reason) {
  if (const auto line = tally_.refuse(caller.pid, caller.uid, reason)) write(*line);
}

void RefusalJournal::flush() {
  for (const auto& line : tally_.flush()) write(line);
}

void RefusalJournal::write(const channel::RefusalTally::Line& line) const {
  journal_({.priority = base::LogPriority::warning,
            .message = "caller " + std::to_string(line.caller) + " refused: " + line.detail,
            .fields = {{"VEK_EVENT", "reject-connection"},
                       {"VEK_CALLER", std::to_string(line.caller)},
                       {"VEK_DETAIL", line.detail}}});
}

}  // namespace vek::ear

// RefusalJournal: the capture helper's journal entries for the callers it turns
// away, held to the same limit as the containment helper's audit log (one entry
// per user and reason a minute, with the count of the others; RefusalTally). Its
// socket is open to every local user, so an entry per refusal would let anyone
// fill the journal.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/journal_entry.h"
#include "channel/peer_verifier.h"
#include "channel/refusal_tally.h"

namespace vek::ear {

class RefusalJournal {
 public:
  explicit RefusalJournal(base::Journal journal,
                          std::function<channel::RefusalTally::Clock::time_point()> now = channel::RefusalTally::Clock::now);

  // For the listener's onRefused: an entry now, or only counted. Any thread.
  void refused(const channel::PeerIdentity& caller, const std::string& reason);
  // The entries owed for refusals only counted whose minute has passed: call it
  // every minute or so.
  void flush();

 private:
  void write(const channel::RefusalTally::Line& line) const;

  const base::Journal journal_;
  channel::RefusalTally tally_;
};

}  // namespace vek::ear

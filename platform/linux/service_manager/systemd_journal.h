// The system journal on Linux: entries go to journald through libsystemd's native
// protocol, each field as it is, under the program's own identifier.
#pragma once

#include <string>

#include "base/journal_entry.h"

namespace vek::platform {

// A journal whose entries carry SYSLOG_IDENTIFIER=`identifier`. Where no journald
// listens, entries are dropped.
[[nodiscard]] base::Journal systemJournal(std::string identifier);

}  // namespace vek::platform

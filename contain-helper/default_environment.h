// The containment helper's production Environment: the policy and state files at
// their fixed paths, process facts from /proc, signing facts from the
// code-identity registry, the audit log, signals through pidfds, the neighbourhood
// from the kernel's tables, the packet filter through vek-pfctl.
#pragma once

#include "base/journal_entry.h"
#include "contain/service/contain_environment.h"

namespace vek::contain {

// Every audit line also goes to `journal` as one structured entry, written or not;
// a line the log could not take adds an error entry that says so.
[[nodiscard]] Environment defaultEnvironment(base::Journal journal);

}  // namespace vek::contain

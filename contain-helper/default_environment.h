// The containment helper's production Environment: the policy and state files at
// their fixed paths, process facts from /proc, signing facts from the
// code-identity registry, the audit log, signals through pidfds, the neighbourhood
// from the kernel's tables, the packet filter through vek-pfctl.
#pragma once

#include "contain/service/contain_environment.h"

namespace vek::contain {

[[nodiscard]] Environment defaultEnvironment();

}  // namespace vek::contain

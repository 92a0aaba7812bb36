// The production process-facts seam of the platform this build targets.
#pragma once

#include <memory>

#include "contain/terminate/contain_proc.h"

namespace vek::platform {

// The host's process table behind the termination logic's process facts.
std::shared_ptr<contain::ContainProc> defaultContainProc();

}  // namespace vek::platform

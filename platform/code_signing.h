// The production code-signing seam of the containment helper, for the platform
// this build targets.
#pragma once

#include <memory>

#include "contain/terminate/contain_code_signing.h"

namespace vek::platform {

// The signing facts of running processes behind the termination rules. The object
// keeps a cache of executable digests: its owner keeps it for the helper's life.
std::shared_ptr<contain::ContainSigning> defaultContainSigning();

}  // namespace vek::platform

// The production capture seam of the platform this build targets.
#pragma once

#include <memory>

#include "ear/capture/bpf_syscalls.h"

namespace vek::platform {

// The host's capture facility behind the capture device's four calls.
std::shared_ptr<ear::BPFSyscalls> defaultBPFSyscalls();

}  // namespace vek::platform

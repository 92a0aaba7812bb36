// The work of host isolation's requests, as the service runs it on its serial
// queue: isolate (or renew), release, and the heartbeat's expiry check. Every
// effect goes through the Environment: the state file, the packet-filter tool,
// the clock and the audit log.
#pragma once

#include <cstdint>
#include <string>

#include "contain/service/contain_environment.h"
#include "contain/service/operation_reply.h"

namespace vek::contain::IsolationOperations {

// Isolates the host (or renews the isolation in force) for `minutes`, keeping the
// addresses of the raw `allow` text reachable. When the tool gives no reference or
// the state file cannot be written the step is undone and answered as a failure,
// so the host is never left isolated without a record that ends it, nor told it
// is isolated while nothing filters: the anchor gets back the rules of the
// isolation on record (or is emptied when there is none), and a reference taken
// in this step is given back. A damaged record that could not be kept aside is
// refused and left as it is.
[[nodiscard]] OperationReply isolate(const Environment& env, const std::string& allow, std::int64_t minutes, std::uint32_t uid,
                            std::int32_t callerPID);

// Ends the isolation: empties the anchor whatever the state file says, then gives
// back the recorded reference and deletes the file; "not isolated" without a file.
// A file that does not decode is kept aside and the isolation ended all the same;
// one that could not be kept aside is left as it is, and the release answered as
// a failure that says so. An anchor the tool could not empty is answered as a
// failure with the tool's words, and the record stays. A reference the tool did
// not take back is logged.
[[nodiscard]] OperationReply release(const Environment& env, std::int32_t callerPID, const std::string& why);

// The heartbeat's check: true when an isolation on record is due to end (its time
// is at or before now), which the caller carries out as a release "expired";
// otherwise reloads the recorded rules and takes a fresh reference when the
// recorded one is gone, and gives false; what keeps it from being in force, and a
// record that cannot be read, is logged as "isolate-error". A file that does not
// decode is kept aside, logged, and its rules left in force for an administrator's
// release.
[[nodiscard]] bool heartbeat(const Environment& env);

}  // namespace vek::contain::IsolationOperations

// The work of device quarantine's requests, as the service runs it on its serial
// queue: quarantine (or renew) a device, release devices, and the sync that
// expires and follows entries and returns the state. Every change goes through
// qApply, which writes the anchor, holds or gives up the enable reference and
// writes the state file; every effect goes through the Environment. A state file
// that does not decode is kept aside and changes nothing: every request is
// refused with a text that says so, and the rules in force stay as they are,
// until an administrator repairs or removes the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "contain/quarantine/quarantine_state.h"
#include "contain/service/contain_environment.h"
#include "contain/service/operation_reply.h"

namespace vek::contain::QuarantineOperations {

// None when the device may be quarantined, judged against this host's addresses,
// the gateways and the gateways' hardware addresses in the neighbour table.
[[nodiscard]] std::optional<std::string> qGuard(const Environment& env, const std::string& ip, const std::string& mac);
// The same against a neighbour table already read, so that a sync asks the kernel
// once for all its entries.
[[nodiscard]] std::optional<std::string> qGuard(const Environment& env, const std::string& ip, const std::string& mac,
                                                const NeighbourTable& neighbours);

// Puts `state` in force: the anchor's rules and a reference (or an empty anchor and
// no reference when it has no entries), then the state file. The state with its
// token, and the error text when the tool refused the rules (then no reference is
// taken), gave no reference, could not empty the anchor (the reference is then
// kept), or the file could not be written. A reference the tool did not take back
// is logged for `callerPID`: its rules are gone all the same.
[[nodiscard]] std::pair<QuarantineState, std::optional<std::string>> qApply(const Environment& env, QuarantineState state,
                                                                           std::int32_t callerPID);

[[nodiscard]] OperationReply quarantine(const Environment& env, const std::string& ip, const std::string& mac,
                               std::int64_t hours, std::uint32_t uid, std::int32_t callerPID);
[[nodiscard]] OperationReply release(const Environment& env, const std::string& ip, const std::string& mac,
                            std::int32_t callerPID);
// The state as JSON text after expiry, following and one apply, whose failure is
// logged as "quarantine-error"; "{}" when it cannot be written, or when the state
// file was not read or does not decode (nothing then changes).
[[nodiscard]] std::string sync(const Environment& env, std::int32_t callerPID);

}  // namespace vek::contain::QuarantineOperations

// VEKContainKillService: the nine messages of the containment helper, listed once
// with their argument types, their reply types and what the helper does with
// each. The interface the connection facility checks messages against, and so the
// selectors the helper allows, are made from this one table, and the connection
// proxy runs its entries: a message reaches its handler only as the typed values
// the table names, every one a request with one reply.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "channel/interface.h"

namespace vek::contain {

class VEKContainHelperService;

namespace VEKContainKillService {

inline constexpr std::string_view name = "VEKContainKillService";

// (ip text, port i64, expected pid i32, expected path text, start sec i64, start usec i32) -> (result i64, message)
inline constexpr std::string_view closeListener =
    "closeListenerWithIp:port:expectedPID:expectedPath:expectedStartSec:expectedStartUsec:reply:";
inline constexpr std::string_view protocolVersion = "protocolVersionWithReply:";  // () -> (version i64)
// (lineage text, generation u64, retire bool) -> (ok, message)
inline constexpr std::string_view witnessCommit = "witnessCommitWithLineageID:generation:retire:reply:";
// (lineage text, generation u64, root text, previous root text) -> (ok, message)
inline constexpr std::string_view witnessCommitChain =
    "witnessCommitChainWithLineageID:generation:rootHash:prevRootHash:reply:";
inline constexpr std::string_view isolateHost = "isolateHostWithAllow:minutes:reply:";        // (allow text, minutes i64) -> (ok, message)
inline constexpr std::string_view releaseHost = "releaseHostWithReply:";                      // () -> (ok, message)
inline constexpr std::string_view quarantine = "quarantineWithIp:mac:hours:reply:";           // (ip, mac, hours i64) -> (ok, message)
inline constexpr std::string_view releaseQuarantine = "releaseQuarantineWithIp:mac:reply:";   // (ip, mac) -> (ok, message)
inline constexpr std::string_view quarantineSync = "quarantineSyncWithReply:";                // () -> (state JSON text)

// The interface of the nine messages, and their selectors: exactly the ones the
// helper allows.
[[nodiscard]] channel::Interface interface();
[[nodiscard]] std::vector<std::string_view> allowedServiceSelectors();

// Who sent a message, as the connection facility reports it (never a value the
// client sends), and the service it goes to: none once the service has gone.
// `callerConnected` is false once the caller's connection has gone.
struct Call {
  std::shared_ptr<VEKContainHelperService> service;
  bool callerConnected = false;
  std::int32_t callerPID = -1;  // -1 without a caller
  std::uint32_t uid = 0;
};

using Answer = std::function<void(std::vector<channel::Value> values)>;

// Runs the message `selector` with `arguments`, already checked against the
// interface, and answers exactly once. A message that changes something answers
// "service gone" without both the service and the caller's connection; a
// closeListener without the service answers its error result, a sync "{}". A
// selector the table lacks is answered as not supported.
void dispatch(const Call& call, std::string_view selector, std::vector<channel::Value> arguments,
              const Answer& answer);

}  // namespace VEKContainKillService

}  // namespace vek::contain

// VEKContainKillService: the nine messages of the containment helper as the
// connection facility checks them, every one a request with one reply. Its
// selectors are exactly the contract's allowed set (contain_contract.h).
#pragma once

#include <string_view>

#include "channel/interface.h"

namespace vek::contain::VEKContainKillService {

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

[[nodiscard]] channel::Interface interface();

}  // namespace vek::contain::VEKContainKillService

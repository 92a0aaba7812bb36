// The two message interfaces of the capture relay as the connection facility
// checks them: VEKEarRelayService, which the helper exports and the client calls,
// and VEKEarRelaySink, which the client exports and the helper calls back. Their
// selectors are exactly the contract's allowed sets (relay_contract.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "channel/interface.h"

namespace vek::ear {

namespace VEKEarRelayService {
inline constexpr std::string_view name = "VEKEarRelayService";
inline constexpr std::string_view startRelay = "startRelayWithReply:";          // () -> (ok, optional message)
inline constexpr std::string_view stopRelay = "stopRelayWithReply:";            // () -> ()
inline constexpr std::string_view relayCounters = "relayCountersWithReply:";    // () -> (received u32, dropped u32)
inline constexpr std::string_view protocolVersion = "protocolVersionWithReply:";  // () -> (version i64)

[[nodiscard]] channel::Interface interface();
}  // namespace VEKEarRelayService

namespace VEKEarRelaySink {
inline constexpr std::string_view name = "VEKEarRelaySink";
inline constexpr std::string_view deliver = "deliverWithBuffer:";        // one-way (buffer bytes)
inline constexpr std::string_view relayEnded = "relayEndedWithReason:";  // one-way (reason text)

[[nodiscard]] channel::Interface interface();
}  // namespace VEKEarRelaySink

}  // namespace vek::ear

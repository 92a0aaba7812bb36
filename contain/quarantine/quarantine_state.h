// VEKQuarantine: device quarantine's constants, entries and state file, and its
// pure rules: hardware-address normalisation, the refusals that protect this host,
// its router and non-local addresses, the anchor's rule text, adding, renewing,
// removing and expiring entries, following a device to a new address, and the
// instructions for blocking a device on the rest of the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "contain/quarantine/neighbour_table.h"

namespace vek::contain {

struct QuarantineEntry {
  std::string ip;   // dotted IPv4, as requested or as last followed
  std::string mac;  // normalised
  std::chrono::system_clock::time_point since;
  std::chrono::system_clock::time_point until;
  std::uint32_t uid = 0;

  friend bool operator==(const QuarantineEntry&, const QuarantineEntry&) = default;
};

struct QuarantineState {
  std::vector<QuarantineEntry> entries;  // in the order they were added
  std::optional<std::string> pfToken;

  friend bool operator==(const QuarantineState&, const QuarantineState&) = default;
};

namespace VEKQuarantine {

inline constexpr std::string_view anchor = "com.apple/250.VEKQuarantine";
inline constexpr std::string_view table = "vek_quarantine";
inline constexpr std::string_view statePath = "/Library/Application Support/VEK/quarantine.json";
inline constexpr std::size_t maxEntries = 16;
inline constexpr std::int64_t maxHours = 168;
// The largest state file read: 16 entries take about 3 KB.
inline constexpr std::int64_t maxFileBytes = 1024 * 1024;

// Six ":"-separated pieces of 1 or 2 hexadecimal digits, in any case, written as
// six lower-case two-digit octets ("0:1B:2c:3:4:5" → "00:1b:2c:03:04:05"); none
// for anything else.
[[nodiscard]] base::Expected<std::string, std::string> normMAC(std::string_view text);

// None when the device may be quarantined, else the first refusal in order: not
// IPv4, not a MAC, this host's address (or 127/8), this host's MAC, a gateway, a
// gateway's MAC, a network or broadcast address, multicast, a broadcast or
// multicast MAC, outside the local ranges. The MAC sets hold normalised texts.
[[nodiscard]] std::optional<std::string> refusal(const std::string& ip, const std::string& mac,
                                                 const std::set<std::string>& localIPs,
                                                 const std::set<std::string>& localMACs,
                                                 const std::set<std::string>& gateways,
                                                 const std::set<std::string>& gatewayMACs);

// The anchor's three lines for the entries' distinct addresses, sorted as texts;
// the empty text for no entries.
[[nodiscard]] std::string pfRules(const std::vector<QuarantineEntry>& entries);

// The lines that hold the entries' devices by hardware address as well, whatever
// address they use (IPv6 included) and before any sync follows them: ARP passes,
// so the neighbour table still sees where a device moves, then every frame from
// and to each distinct hardware address, sorted, is dropped. Empty for no entries.
//   ether pass quick proto 0x0806
//   ether block in quick from <mac>
//   ether block out quick to <mac>
[[nodiscard]] std::string etherRules(const std::vector<QuarantineEntry>& entries);

// Adds or renews: the new state (none at the limit) and the message.
[[nodiscard]] std::pair<std::optional<QuarantineState>, std::string> upsert(
    QuarantineState state, const std::string& ip, const std::string& mac, std::int64_t hours, std::uint32_t uid,
    std::chrono::system_clock::time_point now);

// Takes out every entry matching the address or the hardware address; the rest in
// order, and the removed ones in order.
[[nodiscard]] std::pair<QuarantineState, std::vector<QuarantineEntry>> remove(QuarantineState state,
                                                                             const std::string& ip,
                                                                             const std::string& mac);

// Instructions for blocking the device on the whole network.
[[nodiscard]] std::string routerText(const std::string& ip, const std::string& mac, const std::string& name);

// A guard with the shape of the service's qGuard: none, or the refusal text.
using Guard = std::function<std::optional<std::string>(const std::string& ip, const std::string& mac)>;

// Expires entries whose time is at or before `now`, then follows each remaining
// entry whose hardware address answers now at another address in `neighbours`,
// unless another hardware address claimed that address lately ("quarantine-conflict
// mac=<mac> new-ip=<ip> claimed-by=<macs>") or `guardFn` refuses. The new state and
// the event texts, in order.
[[nodiscard]] std::pair<QuarantineState, std::vector<std::string>> tick(QuarantineState state,
                                                                       std::chrono::system_clock::time_point now,
                                                                       const NeighbourTable& neighbours,
                                                                       const Guard& guardFn);

// The state file's bytes: one JSON object laid out for people, keys sorted,
// "pfToken" left out without a token; none when it cannot be written.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> encode(const QuarantineState& state);
// The state in a file's bytes; none when "entries" or any entry key is missing, a
// value has another type, a uid lies outside 32 bits or a date is in another form.
[[nodiscard]] std::optional<QuarantineState> decode(std::span<const std::uint8_t> bytes);

// The state file at `path`, read only when it is a regular file (a final symbolic
// link not followed) owned by root and writable by neither group nor others; none
// when a check, the read or the decoding fails.
[[nodiscard]] std::optional<QuarantineState> readState(const std::string& path = std::string(statePath));

}  // namespace VEKQuarantine

}  // namespace vek::contain

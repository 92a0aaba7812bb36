// VEKIsolation: host isolation's constants, its state record and the pure rules:
// how a request's allow text is cleaned and judged, and the anchor's rule text that
// keeps loopback, the allowed peers and address assignment and drops the rest.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vek::contain {

// One isolation, kept only in the state file between requests.
struct IsolationState {
  std::vector<std::string> allow;  // as cleaned from the request: its order, repeats kept
  std::chrono::system_clock::time_point until;
  std::uint32_t uid = 0;
  std::optional<std::string> pfToken;

  friend bool operator==(const IsolationState&, const IsolationState&) = default;
};

namespace VEKIsolation {

inline constexpr std::string_view anchor = "com.apple/251.VEKIsolate";
inline constexpr std::string_view statePath = "/Library/Application Support/VEK/isolation.json";
inline constexpr std::int64_t maxMinutes = 60;
inline constexpr std::size_t maxPeers = 4;
// The largest state file read: four peers and a token take a few hundred bytes.
inline constexpr std::int64_t maxFileBytes = 64 * 1024;

// The pieces of `allow` between commas, each trimmed of space separators and tabs
// (not of line breaks), empty ones dropped; in request order.
[[nodiscard]] std::vector<std::string> clean(std::string_view allow);

// None when the cleaned list and the minutes may be isolated with, else the
// refusal: the list's size first, then the minutes, then each address in order.
[[nodiscard]] std::optional<std::string> refusal(const std::vector<std::string>& allow, std::int64_t minutes);

// None when no entry of the cleaned list is one of this host's own addresses
// (`localIPs`, dotted), else "<entry> is this host's own address: allowing it would
// isolate nothing" for the first that is: the host's every packet carries it.
[[nodiscard]] std::optional<std::string> ownAddressRefusal(const std::vector<std::string>& allow,
                                                          const std::set<std::string>& localIPs);

// The anchor's five rule lines for `allow` (distinct entries, sorted as texts).
[[nodiscard]] std::string rules(const std::vector<std::string>& allow);

// The state file's bytes: one compact JSON object, keys sorted, "pfToken" left out
// without a token, "until" in whole seconds with "Z". None when it cannot be written.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> encode(const IsolationState& state);
// The state in a file's bytes; none for anything `encode` would not write: a missing
// member other than "pfToken", a value of another type, a uid outside 32 bits, a
// date in another form (fractional seconds included).
[[nodiscard]] std::optional<IsolationState> decode(std::span<const std::uint8_t> bytes);

}  // namespace VEKIsolation

}  // namespace vek::contain

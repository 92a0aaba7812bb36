// VEKEarHelperConfig: which interface the capture helper listens on and whether it
// asks for promiscuous mode, decided afresh each time a relay starts.
//
// An administrator can pin both with small files the helper trusts only when they
// and their folder belong to root and no one else can write them, since the helper
// runs as root and must take no orders from an ordinary user. Nothing here fails:
// every problem falls through to the next choice, down to "en0" and promiscuous
// mode off. The system's facts come in as functions, chosen by the program's entry.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "ear/net/interface_name.h"

namespace vek::ear::VEKEarHelperConfig {

// Holds an interface name; surrounding white space and line ends are ignored.
inline constexpr std::string_view path = "/Library/Application Support/VEK/ear-interface";
// Holds "1" to turn promiscuous mode on; surrounding white space is ignored.
inline constexpr std::string_view promiscPath = "/Library/Application Support/VEK/ear-promisc";
inline constexpr std::string_view defaultInterface = "en0";
// Names of tunnels, point-to-point links, loopback and virtual links, which carry
// none of the local network's frames. A plain prefix test: "lo" also matches any
// name beginning "lo", "ap" any beginning "ap".
inline constexpr std::array<std::string_view, 12> nonEthernetPrefixes = {
    "utun", "ipsec", "ppp", "gif", "stf", "lo", "pdp_ip", "awdl", "llw", "anpi", "ap", "vmenet"};

// The system's primary IPv4 interface; else why it has none.
using PrimaryInterface = std::function<base::Expected<std::string, std::string>()>;
// Interfaces that are up, running and have an IPv4 address, in a stable order.
using CandidateInterfaces = std::function<std::vector<std::string>()>;
// Whether the named interface carries Ethernet frames.
using EthernetInterface = std::function<bool(const std::string& name)>;
// The choice made when no pinned interface can be used.
using FallbackInterface = std::function<std::string()>;

// The rule the capture device applies too: 1 to 15 bytes, each 0x21 to 0x7E.
[[nodiscard]] constexpr bool validName(std::string_view name) { return validInterfaceName(name); }

// True when `name` begins with one of `nonEthernetPrefixes` (case-sensitive).
[[nodiscard]] bool isNonEthernetName(std::string_view name);

// The primary interface when it is valid and Ethernet (`ethernet`), without asking
// for the candidates; otherwise the first valid Ethernet candidate whose name begins
// "en", else the first valid Ethernet candidate, else "en0". A system that reports
// each interface's link type judges by it; the two-argument form judges by the
// name, as `isNonEthernetName` does where names say what a link is.
[[nodiscard]] std::string autoInterface(const PrimaryInterface& primary, const CandidateInterfaces& candidates,
                                        const EthernetInterface& ethernet);
[[nodiscard]] std::string autoInterface(const PrimaryInterface& primary, const CandidateInterfaces& candidates);

// The name pinned in `file` (trusted as `rootOnly` says, trimmed, passing
// `validName`), even one that names no Ethernet interface or none at all; else
// `fallback()`, which is called only then.
[[nodiscard]] std::string interface(std::string_view file, const FallbackInterface& fallback);

// True only when `file` is trusted and holds exactly "1" once trimmed; any other
// content, an empty file, a missing or an untrusted one all mean false.
[[nodiscard]] bool promiscuous(std::string_view file);

// The whole content of `file` when it may be trusted: a regular file (not a
// symbolic link) owned by root, writable by no group or other, in a folder that is
// owned by root and writable by no group or other, holding valid UTF-8. Read with
// base::RootFile's default limit of 64 KiB, far above a one-line file: anything
// larger is refused like any other untrusted file. Else why it may not be.
[[nodiscard]] base::Expected<std::string, std::string> rootOnly(std::string_view file);

}  // namespace vek::ear::VEKEarHelperConfig

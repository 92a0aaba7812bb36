// The command line of vek-ear-identity: where the table starts from, what it is
// fed before the commands, and where it is saved when they end.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace vek::tools {

struct IdentityOptions {
  bool help = false;
  std::string loadPath;     // a snapshot file to start from; empty: an empty table
  std::string capturePath;  // a pcap file whose frames are observed first; empty: none
  std::string savePath;     // where the table is persisted when input ends; empty: nowhere

  friend bool operator==(const IdentityOptions&, const IdentityOptions&) = default;
};

inline constexpr std::string_view identityUsage =
    "usage: vek-ear-identity [--load FILE] [--from-capture FILE.pcap] [--save FILE] < COMMANDS\n"
    "  --load FILE          start from the snapshot file FILE\n"
    "  --from-capture FILE  observe the senders of the capture's ARP, IPv4 and IPv6 frames first\n"
    "                       (the VLAN ID is the segment, the capture time the observation time)\n"
    "  --save FILE          persist the table to FILE when the commands end\n"
    "  In that order: load, capture, commands, save. A failed load, capture or save prints its\n"
    "  reason on one line and exits 1.\n"
    "  Reads one JSON command per line from standard input and answers each with one JSON line:\n"
    "  {\"op\":\"resolve\",\"mac\":..,\"segment\":0,\"ip\":..,\"token\":{\"vendor\":..,\"product\":..,\"serial\":..},"
    "\"at\":\"2024-05-01T12:00:00Z\"}\n"
    "  setTrust (id, trust), setKind (id, kind), setRole (id, mac, role), merge (from, into),\n"
    "  split (id, mac, at?), device (id), redirect (id), count, snapshot, persist (path), load (path)\n"
    "  A failed persist or load is answered {\"error\":..} with the reason.\n";

// The options, or what is wrong with the arguments (program name excluded).
// Each option is given at most once, with a file (a word neither empty nor
// beginning with "--").
[[nodiscard]] base::Expected<IdentityOptions, std::string> parseIdentityOptions(
    std::span<const std::string_view> args);

}  // namespace vek::tools

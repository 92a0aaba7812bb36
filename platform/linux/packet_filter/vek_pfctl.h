// The packet-filter tool's commands: the invocations the containment helper makes,
// carried out on nftables (NftAnchor) with the enable references in a root-owned
// runtime file, which a reboot empties. Everything the tool does to the system goes through
// PfctlSystem, so the bookkeeping is tested with a substitute nft and the
// translation with the real one in a network namespace of the test's own.
//
//   -a ANCHOR -f -      load: the anchor's whole rule text on standard input
//   -E                  enable: take a reference, print "Token : N"
//   -a ANCHOR -F all    flush: empty the anchor
//   -X TOKEN            release: give that reference back
//   -s References       the references held, one "Token : N" line each: a token
//                       recorded before a reboot is not among them
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"

namespace vek::platform {

struct PfctlSystem {
  struct Result {
    int status = 0;
    std::string out;
    std::string err;

    friend bool operator==(const Result&, const Result&) = default;
  };
  // nft with `arguments` and, when given, `input` on its standard input.
  std::function<Result(const std::vector<std::string>& arguments, const std::optional<std::string>& input)> nft;
  // The standard input of a load, at most `limit` bytes; else why not (longer, or
  // cannot be read).
  std::function<base::Expected<std::string, std::string>(std::size_t limit)> input;
  // The references file; a lock file beside it (".lock") serialises the tools.
  std::string referencesPath;
  // A fresh reference token.
  std::function<std::uint64_t()> newToken;
  // The interfaces whose frames the hardware-address rules see: every Ethernet one.
  std::function<std::vector<std::string>()> devices;
};

struct PfctlOutcome {
  int status = 0;  // 0 done, 1 failed (nothing changed), 2 an invocation this tool does not take
  std::string out;
  std::string err;
};

// The largest rule text a load takes.
inline constexpr std::size_t maxRuleText = 256 * 1024;

// The interfaces of the calling thread's network namespace with Ethernet framing:
// where a device's frames arrive and leave.
[[nodiscard]] std::vector<std::string> ethernetInterfaces();

// How long one invocation may take, all its nft runs together (an enable or a
// release makes two): within the helper's 10 s for this tool, so that a hung nft
// is reported by this tool rather than cut short together with it.
inline constexpr std::chrono::milliseconds invocationLimit{8'000};

// The nft program at `program` (NftAnchor::nftPath), killed at `deadline`, the
// invocation's; once that has passed it is not started. It stays in this tool's
// process group, so that whoever ends this tool's group on its own time limit
// ends a hung nft with it.
[[nodiscard]] PfctlSystem::Result runNft(const std::string& program, const std::vector<std::string>& arguments,
                                         const std::optional<std::string>& input,
                                         std::chrono::steady_clock::time_point deadline);

[[nodiscard]] PfctlOutcome pfctl(const std::vector<std::string>& arguments, const PfctlSystem& system);

}  // namespace vek::platform

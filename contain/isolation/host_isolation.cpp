/*
 * Turns the allow text of an isolation request into packet filter rules and a record that can be
 * stored, working only on its arguments. A request goes through clean, refusal and
 * ownAddressRefusal in that order; rules inserts the entries unchanged, so the checks have to come
 * first. The state then passes through encode, and decode rebuilds it for later requests and
 * heartbeats. The two must agree on member names and types, or a stored isolation can no longer be
 * read.
 */
#include "contain/isolation/host_isolation.h"

#include <arpa/inet.h>

#include <algorithm>
#include <set>

#include "base/iso8601.h"
#include "base/json.h"
#include "base/unicode_text.h"
#include "contain/terminate/contain_ipv4.h"

namespace vek::contain::VEKIsolation {

namespace {

using base::JSON;

bool isLoopbackAddress(std::uint32_t address) { return (address >> 24) == 127; }

// Distinct entries sorted as texts, joined with ", ".
std::string addressList(const std::vector<std::string>& allow) {
  const std::set<std::string> distinct(allow.begin(), allow.end());
  std::string list;
  for (const auto& address : distinct) {
    if (!list.empty()) list += ", ";
    list += address;
  }
  return list;
}

}  // namespace

std::vector<std::string> clean(std::string_view allow) {
  std::vector<std::string> cleaned;
  std::size_t start = 0;
  while (start <= allow.size()) {
    // After the last comma find returns npos, which min turns into the end of the text; start then
    // becomes size + 1 and ends the loop. "a, ,b" gives "a" and "b".
    const std::size_t comma = std::min(allow.find(',', start), allow.size());
    std::string piece = base::trimSpaceSeparatorsAndTabs(allow.substr(start, comma - start));
    if (!piece.empty()) cleaned.push_back(std::move(piece));
    start = comma + 1;
  }
  return cleaned;
}

std::optional<std::string> refusal(const std::vector<std::string>& allow, std::int64_t minutes) {
  if (allow.empty()) return "at least one address must stay reachable (the central)";
  // Repeats count here, although rules later merges them: one address given five times is refused.
  if (allow.size() > maxPeers) return "at most " + std::to_string(maxPeers) + " addresses may stay reachable";
  if (minutes < 1 || minutes > maxMinutes) {
    return "isolation lasts 1\u2013" + std::to_string(maxMinutes) + " minutes (renew to extend)";
  }
  for (const auto& entry : allow) {
    const auto address = ContainIPv4::parse(entry);
    if (!address) return entry + " is not an IPv4 address";
    if (!ContainIPv4::isPrivate(*address) && !isLoopbackAddress(*address)) return entry + " is not on the local network";
  }
  return std::nullopt;
}

std::optional<std::string> ownAddressRefusal(const std::vector<std::string>& allow, const std::set<std::string>& localIPs) {
  for (const auto& entry : allow) {
    in_addr address{};
    char dotted[INET_ADDRSTRLEN] = {};
    // The round trip through binary yields the dotted spelling that localIPs uses; an entry that
    // does not convert is passed over.
    if (::inet_pton(AF_INET, entry.c_str(), &address) != 1 || ::inet_ntop(AF_INET, &address, dotted, sizeof dotted) == nullptr) {
      continue;
    }
    if (localIPs.contains(dotted)) return entry + " is this host's own address: allowing it would isolate nothing";
  }
  return std::nullopt;
}

std::string rules(const std::vector<std::string>& allow) {
  const std::string list = addressList(allow);
  // With quick the first matching line decides, so every pass line must stand before the final
  // block.
  std::string text = "pass quick on lo0 all\n";
  text.append("pass quick from { ").append(list).append(" } to any keep state\n");
  text.append("pass quick from any to { ").append(list).append(" } keep state\n");
  // Ports 68 and 67 are DHCP's client and server, so the host can still renew its lease.
  text.append("pass quick proto udp from any port 68 to any port 67 keep state\n");
  text.append("block drop quick all\n");
  return text;
}

std::optional<std::vector<std::uint8_t>> encode(const IsolationState& state) {
  // A text the writer would have to repair would not read back as it was.
  const bool readsBack = std::all_of(state.allow.begin(), state.allow.end(), base::isValidUTF8) &&
                         (!state.pfToken || base::isValidUTF8(*state.pfToken));
  if (!readsBack) return std::nullopt;
  JSON object = {{"allow", state.allow}, {"uid", state.uid}, {"until", base::formatInternetDateTime(state.until)}};
  if (state.pfToken) object["pfToken"] = *state.pfToken;
  const std::string text = base::writeJSON(object);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::optional<IsolationState> decode(std::span<const std::uint8_t> bytes) {
  const auto document = base::parseJSON(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!document || !document->is_object()) return std::nullopt;
  auto allow = base::readMember(*document, "allow", [](const JSON& value) { return base::readArray(value, base::readString); });
  auto uid = base::readMember(*document, "uid", base::readInteger<std::uint32_t>);
  auto until = base::readMember(*document, "until", base::readString);
  if (!allow || !uid || !until) return std::nullopt;
  const auto time = base::parseInternetDateTime(*until);
  if (!time) return std::nullopt;
  IsolationState state{.allow = *std::move(allow), .until = *time, .uid = *uid, .pfToken = std::nullopt};
  // An absent token is valid, but one that is present and not a string fails the whole record.
  if (document->contains("pfToken")) {
    auto token = base::readMember(*document, "pfToken", base::readString);
    if (!token) return std::nullopt;
    state.pfToken = *std::move(token);
  }
  return state;
}

}  // namespace vek::contain::VEKIsolation

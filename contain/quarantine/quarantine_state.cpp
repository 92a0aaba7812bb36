/*
 * Works out device quarantine's table: it checks addresses, writes the rule text, adds, removes,
 * expires and follows entries, and turns the table into JSON and back. The functions that change a
 * state take it by value and return the new one with reply or event texts, so loading rules,
 * saving and logging are left to the caller; readState alone touches the disk. Matching compares
 * strings exactly, so a MAC has to go through normMAC before upsert or remove sees it.
 */
#include "contain/quarantine/quarantine_state.h"

#include <algorithm>

#include "base/iso8601.h"
#include "base/json.h"
#include "base/root_file.h"
#include "base/unicode_text.h"
#include "contain/terminate/contain_ipv4.h"

namespace vek::contain::VEKQuarantine {

namespace {

using base::JSON;
using std::chrono::system_clock;

// Knows lower case only and gives -1 for anything else, 'A' included, so normMAC lowers letters
// first.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Either half is enough: a device that changed its address, or an address now used with another
// MAC, still finds the entry.
bool matches(const QuarantineEntry& entry, const std::string& ip, const std::string& mac) {
  return entry.mac == mac || entry.ip == ip;
}

}  // namespace

// Takes six pieces of one or two hex digits in either case and pads each to two: "2:0:0:0:0:A"
// becomes "02:00:00:00:00:0a".
base::Expected<std::string, std::string> normMAC(std::string_view text) {
  const auto refused = [text] { return base::Unexpected("not a MAC address: " + std::string(text)); };
  static constexpr char digits[] = "0123456789abcdef";
  std::string normal;
  std::size_t pieces = 0;
  std::size_t start = 0;
  while (true) {
    // When no colon is left, find gives npos, which min turns into the end of the text, so the
    // last piece takes the same path as the others.
    const std::size_t colon = std::min(text.find(':', start), text.size());
    const std::string_view piece = text.substr(start, colon - start);
    // The empty check refuses empty text, "2::9" and a trailing colon. Two digits at most keep
    // octet within 0xFF, so octet >> 4 stays a valid index into digits.
    if (++pieces > 6 || piece.empty() || piece.size() > 2) return refused();
    int octet = 0;
    for (const char c : piece) {
      const int digit = hexDigit(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      if (digit < 0) return refused();
      octet = octet * 16 + digit;
    }
    if (!normal.empty()) normal += ':';
    normal += digits[octet >> 4];
    normal += digits[octet & 0xF];
    if (colon == text.size()) break;
    start = colon + 1;
  }
  if (pieces != 6) return refused();
  return normal;
}

// Gives the first reason that applies, so the order of the checks decides the text. The address is
// looked up as written and the MAC in normal form, so the sets must hold those forms.
std::optional<std::string> refusal(const std::string& ip, const std::string& mac, const std::set<std::string>& localIPs,
                                   const std::set<std::string>& localMACs, const std::set<std::string>& gateways,
                                   const std::set<std::string>& gatewayMACs) {
  const auto address = ContainIPv4::parse(ip);
  if (!address) return "not an IPv4 address";
  const auto normal = normMAC(mac);
  if (!normal) return "not a MAC address";
  const std::uint32_t first = *address >> 24;
  const std::uint32_t last = *address & 0xFF;
  if (localIPs.contains(ip) || first == 127) return "that is this Mac itself \u2014 never quarantined";
  if (localMACs.contains(*normal)) return "that MAC belongs to this Mac \u2014 never quarantined";
  if (gateways.contains(ip)) return "that is the router / default gateway \u2014 quarantining it would cut this Mac's network";
  if (gatewayMACs.contains(*normal)) return "that MAC is the router's \u2014 never quarantined";
  if (*address == 0 || *address == 0xFFFFFFFF || last == 0 || last == 255) return "network / broadcast address";
  if ((*address >> 28) == 0xE) return "multicast address";
  // The second digit holds the low bits of the first octet, whose lowest bit marks a group
  // address: 01 is refused, 02 is not.
  const bool groupBit = (hexDigit((*normal)[1]) & 1) != 0;
  if (*normal == "ff:ff:ff:ff:ff:ff" || *normal == "00:00:00:00:00:00" || groupBit) return "broadcast / multicast MAC";
  if (!ContainIPv4::isPrivate(*address)) return "only devices on the local network can be quarantined";
  return std::nullopt;
}

// The set drops repeated addresses and sorts them as text, so the same addresses give the same
// rules whatever the order of the entries. No entries give empty text, not an empty table.
std::string pfRules(const std::vector<QuarantineEntry>& entries) {
  std::set<std::string> addresses;
  for (const auto& entry : entries) addresses.insert(entry.ip);
  if (addresses.empty()) return "";
  std::string list;
  for (const auto& address : addresses) {
    if (!list.empty()) list += ", ";
    list += address;
  }
  const std::string name(table);
  std::string text = "table <" + name + "> persist { " + list + " }\n";
  text.append("block drop quick from <").append(name).append("> to any\n");
  text.append("block drop quick from any to <").append(name).append(">\n");
  return text;
}

std::string etherRules(const std::vector<QuarantineEntry>& entries) {
  std::set<std::string> macs;
  // A hardware address not in normal form (a hand-edited file) would make the
  // tool refuse the whole text, the address rules with it.
  for (const auto& entry : entries) {
    // The comparison holds only when normMAC succeeds and changes nothing, so "2:0:0:0:0:9" is
    // left out although it parses.
    if (normMAC(entry.mac) == entry.mac) macs.insert(entry.mac);
  }
  if (macs.empty()) return "";
  // 0x0806 is ARP. Being quick and first, this rule lets it past the blocks below, so a blocked
  // device can still appear in the neighbour table that tick follows.
  std::string text = "ether pass quick proto 0x0806\n";
  for (const auto& mac : macs) {
    text.append("ether block in quick from ").append(mac).append("\n");
    text.append("ether block out quick to ").append(mac).append("\n");
  }
  return text;
}

std::pair<std::optional<QuarantineState>, std::string> upsert(QuarantineState state, const std::string& ip,
                                                              const std::string& mac, std::int64_t hours,
                                                              std::uint32_t uid, system_clock::time_point now) {
  // Anything below 2 becomes 1 and anything above maxHours is cut to it. This comes before the sum
  // with now, so a huge request cannot push the end time past the limit.
  const std::int64_t h = std::min(hours >= 2 ? hours : 1, maxHours);
  const auto until = now + std::chrono::hours(h);
  const auto found =
      std::find_if(state.entries.begin(), state.entries.end(), [&](const auto& entry) { return matches(entry, ip, mac); });
  // A renewal keeps since and takes the address, MAC, end time and uid of this request.
  if (found != state.entries.end()) {
    *found = {.ip = ip, .mac = mac, .since = found->since, .until = until, .uid = uid};
    return {std::move(state), "renewed until " + std::to_string(h) + " h from now"};
  }
  if (state.entries.size() >= maxEntries) {
    return {std::nullopt, "too many quarantined devices (" + std::to_string(maxEntries) + ")"};
  }
  state.entries.push_back({.ip = ip, .mac = mac, .since = now, .until = until, .uid = uid});
  return {std::move(state), "quarantined for " + std::to_string(h) + " h"};
}

std::pair<QuarantineState, std::vector<QuarantineEntry>> remove(QuarantineState state, const std::string& ip,
                                                               const std::string& mac) {
  std::vector<QuarantineEntry> kept;
  std::vector<QuarantineEntry> removed;
  // Entries keep their order in both lists; an empty removed tells the caller that nothing
  // matched.
  for (auto& entry : state.entries) (matches(entry, ip, mac) ? removed : kept).push_back(std::move(entry));
  state.entries = std::move(kept);
  return {std::move(state), std::move(removed)};
}

std::string routerText(const std::string& ip, const std::string& mac, const std::string& name) {
  std::string text = "Block this device on the whole network (VEK only detached THIS Mac from it):\nDevice: ";
  text.append(name.empty() ? "(unnamed)" : name).append("   IP ").append(ip).append("   MAC ").append(mac);
  text.append("\n\u2022 Home router: open its device list and block / \"pause\" the device with MAC ").append(mac);
  text.append(" (most routers call it MAC filter or access control).\n\u2022 pf / pfSense:   block drop quick from ");
  text.append(ip).append(" to any   and   block drop quick from any to ").append(ip);
  text.append("\n\u2022 Linux iptables: iptables -I FORWARD -s ").append(ip).append(" -j DROP ; iptables -I FORWARD -d ");
  text.append(ip).append(" -j DROP\n\u2022 Cisco ACL:      deny ip host ").append(ip).append(" any   and   deny ip any host ");
  text.append(ip).append("\n\u2022 Managed switch: shut down the port where MAC ").append(mac);
  text.append(" is learned, or put that port in an isolated VLAN.");
  return text;
}

// Expiry runs first, so an entry that is over is neither followed nor put to the guard.
std::pair<QuarantineState, std::vector<std::string>> tick(QuarantineState state, system_clock::time_point now,
                                                         const NeighbourTable& neighbours, const Guard& guardFn) {
  std::vector<std::string> events;
  std::vector<QuarantineEntry> kept;
  for (auto& entry : state.entries) {
    // Due exactly now counts as over: an entry until 12:00 goes at 12:00.
    if (entry.until <= now) {
      events.push_back("quarantine-expired ip=" + entry.ip + " mac=" + entry.mac);
    } else {
      kept.push_back(std::move(entry));
    }
  }
  state.entries = std::move(kept);

  for (auto& entry : state.entries) {
    const auto found = neighbours.addressOf.find(entry.mac);
    // A device missing from the table keeps its last known address.
    if (found == neighbours.addressOf.end() || found->second == entry.ip) continue;
    const std::string& newIP = found->second;
    std::string others;
    // If 02:00:00:00:00:09 seems to move to an address that 02:00:00:00:00:0a claims too, others
    // is "02:00:00:00:00:0a" and the entry stays put: following would block an address the other
    // device may be using.
    if (const auto claims = neighbours.claimants.find(newIP); claims != neighbours.claimants.end()) {
      for (const auto& mac : claims->second) {
        if (mac == entry.mac) continue;
        if (!others.empty()) others += ",";
        others += mac;
      }
    }
    // A conflicting or refused move leaves entry.ip alone, so a later tick reports it again while
    // the table still shows it.
    if (!others.empty()) {
      events.push_back("quarantine-conflict mac=" + entry.mac + " new-ip=" + newIP + " claimed-by=" + others);
    } else if (const auto refused = guardFn(newIP, entry.mac)) {
      events.push_back("quarantine-follow-refused mac=" + entry.mac + " new-ip=" + newIP + ": " + *refused);
    } else {
      // Written before the assignment, since it names the old address.
      events.push_back("quarantine-followed mac=" + entry.mac + " " + entry.ip + " -> " + newIP);
      entry.ip = newIP;
    }
  }
  return {std::move(state), std::move(events)};
}

// An address, MAC or token that is not UTF-8 stops the whole encoding, so the caller gets no
// partial text to write.
std::optional<std::vector<std::uint8_t>> encode(const QuarantineState& state) {
  JSON entries = JSON::array();
  for (const auto& entry : state.entries) {
    if (!base::isValidUTF8(entry.ip) || !base::isValidUTF8(entry.mac)) return std::nullopt;
    entries.push_back({{"ip", entry.ip},
                       {"mac", entry.mac},
                       {"since", base::formatInternetDateTime(entry.since)},
                       {"uid", entry.uid},
                       {"until", base::formatInternetDateTime(entry.until)}});
  }
  JSON object = {{"entries", std::move(entries)}};
  if (state.pfToken) {
    if (!base::isValidUTF8(*state.pfToken)) return std::nullopt;
    object["pfToken"] = *state.pfToken;
  }
  const std::string text = base::writePrettyJSON(object);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

namespace {

base::Expected<system_clock::time_point, base::JSONError> readDate(const JSON& value) {
  auto text = base::readString(value);
  if (!text) return base::Unexpected(std::move(text).error());
  const auto time = base::parseInternetDateTime(*text);
  if (!time) return base::Unexpected(base::JSONError::dataCorrupted("not an internet date-time"));
  return *time;
}

base::Expected<QuarantineEntry, base::JSONError> readEntry(const JSON& value) {
  auto ip = base::readMember(value, "ip", base::readString);
  if (!ip) return base::Unexpected(std::move(ip).error());
  auto mac = base::readMember(value, "mac", base::readString);
  if (!mac) return base::Unexpected(std::move(mac).error());
  const auto since = base::readMember(value, "since", readDate);
  if (!since) return base::Unexpected(since.error());
  const auto uid = base::readMember(value, "uid", base::readInteger<std::uint32_t>);
  if (!uid) return base::Unexpected(uid.error());
  const auto until = base::readMember(value, "until", readDate);
  if (!until) return base::Unexpected(until.error());
  return QuarantineEntry{.ip = *std::move(ip), .mac = *std::move(mac), .since = *since, .until = *until, .uid = *uid};
}

}  // namespace

// One bad entry fails the whole decode instead of dropping that device from the table. The form of
// ip and mac is not checked here, which is why etherRules checks the MAC itself.
std::optional<QuarantineState> decode(std::span<const std::uint8_t> bytes) {
  const auto document = base::parseJSON(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!document || !document->is_object()) return std::nullopt;
  auto entries = base::readMember(*document, "entries", [](const JSON& value) { return base::readArray(value, readEntry); });
  if (!entries) return std::nullopt;
  QuarantineState state{.entries = *std::move(entries), .pfToken = std::nullopt};
  // An absent token is fine, but one that is present and not a string fails the decode.
  if (document->contains("pfToken")) {
    auto token = base::readMember(*document, "pfToken", base::readString);
    if (!token) return std::nullopt;
    state.pfToken = *std::move(token);
  }
  return state;
}

// No bytes from the file and bytes that do not decode both give none; the result does not tell
// which.
std::optional<QuarantineState> readState(const std::string& path) {
  const auto bytes = base::RootFile::readFileOnly(path, 0, maxFileBytes);
  if (!bytes) return std::nullopt;
  return decode(*bytes);
}

}  // namespace vek::contain::VEKQuarantine

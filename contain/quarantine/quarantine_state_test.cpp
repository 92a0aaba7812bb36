#include "contain/quarantine/quarantine_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/iso8601.h"
#include "base/testing/temp_tree.h"

namespace vek::contain {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// A whole second, because the state file's dates carry no fraction: a time with one could not come
// back equal from the round trip below.
const system_clock::time_point t0 = *base::parseInternetDateTime("2025-03-01T14:05:00Z");

// The one-hour life matters to the tick tests: at t0 nothing built here has expired, while at t0 +
// 2h everything has unless its `until` is moved. The hardware address is stored as given, not
// normalised.
QuarantineEntry entry(const std::string& ip, const std::string& mac, std::uint32_t uid = 501) {
  return {.ip = ip, .mac = mac, .since = t0, .until = t0 + 1h, .uid = uid};
}

std::string numbered(std::string prefix, int i) {
  prefix.append(std::to_string(i));
  return prefix;
}

// The refused rows sit close to valid ones: five or seven pieces, an empty piece, three digits, a
// trailing colon. " 0" and "+1" have the right length but are not two hexadecimal digits, which a
// lenient number parser could let through.
TEST(VEKQuarantine, NormMAC) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"0:1B:2c:3:4:5", "00:1b:2c:03:04:05"},
      {"AA:BB:CC:DD:EE:FF", "aa:bb:cc:dd:ee:ff"},
      {"00:11:22:33:44", std::nullopt},
      {"00:11:22:33:44:55:66", std::nullopt},
      {"00::22:33:44:55", std::nullopt},
      {"00:11:22:33:44:555", std::nullopt},
      {"zz:11:22:33:44:55", std::nullopt},
      {"00-11-22-33-44-55", std::nullopt},
      {"00:11:22:33:44:55:", std::nullopt},
      {" 0:11:22:33:44:55", std::nullopt},
      {"+1:11:22:33:44:55", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, normal] : cases) {
    SCOPED_TRACE(text);
    const auto found = VEKQuarantine::normMAC(text);
    // Turns the result into an optional so that one comparison covers both outcomes; the error
    // text is checked separately and must quote the input as it was given.
    EXPECT_EQ(found ? std::optional(*found) : std::nullopt, normal);
    if (!found) {
      EXPECT_EQ(found.error(), "not a MAC address: " + text);
    }
  }
}

TEST(VEKQuarantine, RefusalsInTheirOrder) {
  const std::set<std::string> localIPs = {"192.168.1.5"};
  const std::set<std::string> localMACs = {"02:00:00:00:00:05"};
  const std::set<std::string> gateways = {"192.168.1.1"};
  const std::set<std::string> gatewayMACs = {"02:00:00:00:00:01"};
  const std::string device = "02:00:00:00:00:09";
  struct Case {
    std::string ip;
    std::string mac;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"192.168.1.300", "x", "not an IPv4 address"},
      {"192.168.1.9", "x", "not a MAC address"},
      {"192.168.1.5", "ff:ff:ff:ff:ff:ff", "that is this Mac itself \u2014 never quarantined"},
      {"127.0.0.5", device, "that is this Mac itself \u2014 never quarantined"},
      {"192.168.1.9", "2:0:0:0:0:5", "that MAC belongs to this Mac \u2014 never quarantined"},
      {"192.168.1.1", device, "that is the router / default gateway \u2014 quarantining it would cut this Mac's network"},
      {"192.168.1.9", "02:00:00:00:00:01", "that MAC is the router's \u2014 never quarantined"},
      {"192.168.1.0", device, "network / broadcast address"},
      {"10.0.0.255", device, "network / broadcast address"},
      {"0.0.0.0", device, "network / broadcast address"},
      {"224.0.0.1", device, "multicast address"},
      {"239.255.255.250", device, "multicast address"},
      {"192.168.1.9", "01:00:5e:00:00:01", "broadcast / multicast MAC"},
      {"192.168.1.9", "00:00:00:00:00:00", "broadcast / multicast MAC"},
      {"192.168.1.9", "FF:FF:FF:FF:FF:FF", "broadcast / multicast MAC"},
      {"8.8.8.8", device, "only devices on the local network can be quarantined"},
      {"172.32.0.9", device, "only devices on the local network can be quarantined"},
      {"192.168.1.9", device, std::nullopt},
      {"169.254.7.9", "2:0:0:0:0:9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    SCOPED_TRACE(c.mac);
    EXPECT_EQ(VEKQuarantine::refusal(c.ip, c.mac, localIPs, localMACs, gateways, gatewayMACs), c.refusal);
  }
}

TEST(VEKQuarantine, PfRulesListEachAddressOnceSorted) {
  EXPECT_EQ(VEKQuarantine::pfRules({}), "");
  EXPECT_EQ(VEKQuarantine::pfRules({entry("192.168.1.9", "a"), entry("10.0.0.7", "b"), entry("192.168.1.9", "c")}),
            "table <vek_quarantine> persist { 10.0.0.7, 192.168.1.9 }\n"
            "block drop quick from <vek_quarantine> to any\n"
            "block drop quick from any to <vek_quarantine>\n");
}

TEST(VEKQuarantine, UpsertClampsHoursAndRenewsTheFirstMatch) {
  struct Case {
    std::int64_t hours;
    std::int64_t clamped;
  };
  // Hours are held to 1 through 168. The two extreme values show that this happens before the
  // hours are added to the time: INT64_MAX hours would overflow the clock's range, yet the entry
  // must end at t0 + 168h.
  for (const auto& [hours, clamped] : std::vector<Case>{{0, 1}, {1, 1}, {-5, 1}, {INT64_MIN, 1}, {2, 2}, {168, 168}, {169, 168}, {INT64_MAX, 168}}) {
    SCOPED_TRACE(hours);
    const auto [state, message] = VEKQuarantine::upsert({}, "10.0.0.7", "b", hours, 501, t0);
    ASSERT_TRUE(state);
    EXPECT_EQ(message, "quarantined for " + std::to_string(clamped) + " h");
    EXPECT_EQ(state->entries, (std::vector<QuarantineEntry>{{.ip = "10.0.0.7", .mac = "b", .since = t0,
                                                              .until = t0 + std::chrono::hours(clamped), .uid = 501}}));
  }
  // The MAC matches the first entry, the address the second: only the first is renewed.
  const QuarantineState two{.entries = {entry("10.0.0.1", "m1"), entry("10.0.0.2", "m2")}, .pfToken = "9"};
  const auto [renewed, message] = VEKQuarantine::upsert(two, "10.0.0.2", "m1", 3, 502, t0 + 1min);
  EXPECT_EQ(message, "renewed until 3 h from now");
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->entries[0], (QuarantineEntry{.ip = "10.0.0.2", .mac = "m1", .since = t0, .until = t0 + 1min + 3h, .uid = 502}));
  EXPECT_EQ(renewed->entries[1], two.entries[1]);
  EXPECT_EQ(renewed->pfToken, "9");
}

// The limit applies to additions only. A seventeenth device gets no state back, just the message,
// whereas the sixteenth entry can still be renewed with the list full and its size stays 16.
TEST(VEKQuarantine, SixteenEntriesRefuseANewDeviceButRenew) {
  QuarantineState full;
  for (int i = 1; i <= 16; ++i) full.entries.push_back(entry(numbered("10.0.0.", i), numbered("m", i)));
  const auto [refused, text] = VEKQuarantine::upsert(full, "10.0.0.17", "m17", 1, 501, t0);
  EXPECT_EQ(refused, std::nullopt);
  EXPECT_EQ(text, "too many quarantined devices (16)");
  const auto [renewed, message] = VEKQuarantine::upsert(full, "10.0.0.16", "m16", 1, 501, t0);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->entries.size(), 16U);
}

TEST(VEKQuarantine, RemoveTakesEveryMatchKeepingOrder) {
  const QuarantineState state{.entries = {entry("10.0.0.1", "m1"), entry("10.0.0.2", "m2"), entry("10.0.0.3", "m1")},
                              .pfToken = "9"};
  // "anything" matches no entry's address, so both removals come from the hardware address alone.
  // The pf token must survive in the remaining state.
  const auto [rest, removed] = VEKQuarantine::remove(state, "anything", "m1");
  EXPECT_EQ(rest, (QuarantineState{.entries = {entry("10.0.0.2", "m2")}, .pfToken = "9"}));
  EXPECT_EQ(removed, (std::vector<QuarantineEntry>{entry("10.0.0.1", "m1"), entry("10.0.0.3", "m1")}));
  EXPECT_TRUE(VEKQuarantine::remove(state, "10.0.0.9", "m9").second.empty());
}

TEST(VEKQuarantine, RouterTextWordForWord) {
  const std::string expected =
      "Block this device on the whole network (VEK only detached THIS Mac from it):\n"
      "Device: (unnamed)   IP 192.168.1.9   MAC 02:00:00:00:00:09\n"
      "\u2022 Home router: open its device list and block / \"pause\" the device with MAC 02:00:00:00:00:09 (most routers "
      "call it MAC filter or access control).\n"
      "\u2022 pf / pfSense:   block drop quick from 192.168.1.9 to any   and   block drop quick from any to 192.168.1.9\n"
      "\u2022 Linux iptables: iptables -I FORWARD -s 192.168.1.9 -j DROP ; iptables -I FORWARD -d 192.168.1.9 -j DROP\n"
      "\u2022 Cisco ACL:      deny ip host 192.168.1.9 any   and   deny ip any host 192.168.1.9\n"
      "\u2022 Managed switch: shut down the port where MAC 02:00:00:00:00:09 is learned, or put that port in an isolated VLAN.";
  EXPECT_EQ(VEKQuarantine::routerText("192.168.1.9", "02:00:00:00:00:09", ""), expected);
  // The first line is 77 bytes with its newline, so the slice starts at "Device:" and shows that a
  // given name replaces "(unnamed)". Rewording that first line moves the offset.
  EXPECT_EQ(VEKQuarantine::routerText("192.168.1.9", "02:00:00:00:00:09", "Printer").substr(77, 24), "Device: Printer   IP 192");
}

// One tick at t0 + 2h takes four entries through the different outcomes: expired, followed,
// refused by the guard and unchanged. Expiry events come first, then the follow events in entry
// order, and the unchanged device produces none.
TEST(VEKQuarantine, TickExpiresThenFollows) {
  const auto guard = [](const std::string& ip, const std::string&) -> std::optional<std::string> {
    if (ip == "192.168.1.1") return "that is the router / default gateway";
    return std::nullopt;
  };
  QuarantineState state{.entries = {entry("192.168.1.9", "m9"), entry("192.168.1.20", "m20"), entry("192.168.1.30", "m30"),
                                    entry("192.168.1.40", "m40")},
                        .pfToken = "9"};
  // An end equal to `now` already counts as expired. The other three are moved to t0 + 3h because
  // their default end, t0 + 1h, would have passed too.
  state.entries[0].until = t0 + 2h;  // due exactly at now
  state.entries[1].until = t0 + 3h;
  state.entries[2].until = t0 + 3h;
  state.entries[3].until = t0 + 3h;
  const auto neighbours = VEKQuarantine::neighbourTable(std::map<std::string, std::string>{
      {"192.168.1.21", "m20"}, {"192.168.1.10", "m20"},  // two addresses: the one that sorts first
      {"192.168.1.1", "m30"},                            // refused by the guard
      {"192.168.1.40", "m40"},                           // unchanged
  });
  const auto [ticked, events] = VEKQuarantine::tick(state, t0 + 2h, neighbours, guard);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "quarantine-expired ip=192.168.1.9 mac=m9",
                        "quarantine-followed mac=m20 192.168.1.20 -> 192.168.1.10",
                        "quarantine-follow-refused mac=m30 new-ip=192.168.1.1: that is the router / default gateway",
                    }));
  // With the expired entry gone the rest move up one place, so index 0 is now m20. Following
  // changed its address but not its start, and the refused m30 keeps the address it had.
  ASSERT_EQ(ticked.entries.size(), 3U);
  EXPECT_EQ(ticked.entries[0].ip, "192.168.1.10");
  EXPECT_EQ(ticked.entries[0].since, t0);
  EXPECT_EQ(ticked.entries[1].ip, "192.168.1.30");
  EXPECT_EQ(ticked.pfToken, "9");
}

TEST(VEKQuarantine, TickNeverFollowsOntoAnAddressAnotherDeviceClaimedLately) {
  // Allows everything, so only the earlier claim on the address can stop a follow in this test.
  const auto guard = [](const std::string&, const std::string&) -> std::optional<std::string> { return std::nullopt; };
  const QuarantineState state{.entries = {entry("192.168.1.66", "m66"), entry("192.168.1.70", "m70")}, .pfToken = "9"};
  // m66 answers now for the controller's address, which m10 held a minute ago;
  // m70 moved to an address nobody else held.
  NeighbourTable neighbours = VEKQuarantine::neighbourTable(std::vector<std::pair<std::string, std::string>>{
      {"192.168.1.10", "m66"}, {"192.168.1.71", "m70"}, {"192.168.1.66", "m66"}});
  // Adds the earlier holder beside the current answers. Without it the table would show m66 alone
  // at .10 and nothing would speak against following it there.
  neighbours.claimants["192.168.1.10"].insert("m10");
  const auto [ticked, events] = VEKQuarantine::tick(state, t0, neighbours, guard);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "quarantine-conflict mac=m66 new-ip=192.168.1.10 claimed-by=m10",
                        "quarantine-followed mac=m70 192.168.1.70 -> 192.168.1.71",
                    }));
  EXPECT_EQ(ticked.entries[0].ip, "192.168.1.66");
  EXPECT_EQ(ticked.entries[1].ip, "192.168.1.71");
}

// The ARP line has to come first, since a `quick` rule ends evaluation at its first match and the
// block lines would otherwise drop ARP too. Entries whose hardware address is not in normal form
// are left out rather than written into the rule text.
TEST(VEKQuarantine, EtherRulesHoldEachDeviceByItsHardwareAddress) {
  EXPECT_EQ(VEKQuarantine::etherRules({}), "");
  EXPECT_EQ(VEKQuarantine::etherRules({entry("192.168.1.9", "02:00:00:00:00:09"), entry("192.168.1.8", "02:00:00:00:00:08"),
                                       entry("192.168.1.7", "02:00:00:00:00:09"), entry("192.168.1.6", "not normal")}),
            "ether pass quick proto 0x0806\n"
            "ether block in quick from 02:00:00:00:00:08\n"
            "ether block out quick to 02:00:00:00:00:08\n"
            "ether block in quick from 02:00:00:00:00:09\n"
            "ether block out quick to 02:00:00:00:00:09\n");
  // Has the length and colons of a normal address but ends in a non-hexadecimal "G". With no
  // usable device left even the ARP line is dropped, just as for an empty list.
  EXPECT_EQ(VEKQuarantine::etherRules({entry("192.168.1.6", "02:00:00:00:00:0G")}), "");
}

// Pins the exact bytes: two-space indentation, sorted keys ("since", "uid", "until"), UTC dates in
// whole seconds and no final newline. An empty state still writes "entries", because decoding
// refuses an object without it.
TEST(VEKQuarantine, StateFileRoundTripIsPrettyAndSorted) {
  const QuarantineState state{.entries = {entry("192.168.1.9", "02:00:00:00:00:09")}, .pfToken = "77"};
  const auto encoded = VEKQuarantine::encode(state);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(std::string(encoded->begin(), encoded->end()),
            "{\n  \"entries\": [\n    {\n      \"ip\": \"192.168.1.9\",\n      \"mac\": \"02:00:00:00:00:09\",\n"
            "      \"since\": \"2025-03-01T14:05:00Z\",\n      \"uid\": 501,\n      \"until\": \"2025-03-01T15:05:00Z\"\n"
            "    }\n  ],\n  \"pfToken\": \"77\"\n}");
  EXPECT_EQ(VEKQuarantine::decode(*encoded), state);
  const auto empty = VEKQuarantine::encode({});
  EXPECT_EQ(std::string(empty->begin(), empty->end()), "{\n  \"entries\": []\n}");
}

TEST(VEKQuarantine, DamagedStateFilesDoNotDecode) {
  // One complete entry, used both in the last damaged row and in the accepted text at the end.
  // That row can therefore fail only through its numeric "pfToken".
  const std::string good = R"({"ip":"10.0.0.1","mac":"m","since":"2025-03-01T14:05:00Z","uid":1,"until":"2025-03-01T14:05:00Z"})";
  const std::vector<std::string> damaged = {
      "", "{}", "[]", R"({"entries":{}})", R"({"entries":[]], })",
      R"({"entries":[{"mac":"m","since":"2025-03-01T14:05:00Z","uid":1,"until":"2025-03-01T14:05:00Z"}]})",
      R"({"entries":[{"ip":"10.0.0.1","mac":"m","since":"2025-03-01T14:05:00.1Z","uid":1,"until":"2025-03-01T14:05:00Z"}]})",
      R"({"entries":[{"ip":"10.0.0.1","mac":"m","since":"2025-03-01T14:05:00Z","uid":-1,"until":"2025-03-01T14:05:00Z"}]})",
      R"({"entries":[{"ip":"10.0.0.1","mac":"m","since":"2025-03-01T14:05:00Z","uid":1}]})",
      R"({"entries":[{"ip":1,"mac":"m","since":"2025-03-01T14:05:00Z","uid":1,"until":"2025-03-01T14:05:00Z"}]})",
      R"({"entries":[)" + good + R"(],"pfToken":5})",
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    EXPECT_EQ(VEKQuarantine::decode(std::vector<std::uint8_t>(text.begin(), text.end())), std::nullopt);
  }
  // The control case: the same entry without a token decodes, even though its start and end are
  // equal.
  const std::string fine = R"({"entries":[)" + good + "]}";
  EXPECT_TRUE(VEKQuarantine::decode(std::vector<std::uint8_t>(fine.begin(), fine.end())));
}

TEST(VEKQuarantine, ReadStateTrustsOnlyARootOwnedFileNoOneElseWrites) {
  // The accepted case needs a file owned by root, and giving a file to another user needs root as
  // well.
  if (base::testing::runningUID() != 0) GTEST_SKIP() << "the files must be root's: run as root";
  base::testing::TempTree tree;
  const auto encoded = VEKQuarantine::encode({.entries = {entry("10.0.0.1", "m")}, .pfToken = std::nullopt});
  const std::string content(encoded->begin(), encoded->end());
  struct Case {
    std::string label;
    std::string path;
    bool read;
  };
  // Each refused row departs from the good file in one respect. The link's target is itself
  // readable here, so its refusal comes from the link, and the damaged file passes the owner and
  // mode checks but fails to decode.
  const std::vector<Case> cases = {
      {"root's file", tree.file("good.json", content), true},
      {"group-writable", tree.file("group.json", content, 0664), false},
      {"other's file", tree.file("other.json", content, 0644, base::testing::otherUID), false},
      {"link to a good file", tree.link("link.json", tree.path("good.json")), false},
      {"a folder", tree.folder("folder.json"), false},
      {"damaged", tree.file("damaged.json", "{"), false},
      {"missing", tree.path("missing.json"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(VEKQuarantine::readState(c.path).has_value(), c.read);
  }
}

}  // namespace
}  // namespace vek::contain

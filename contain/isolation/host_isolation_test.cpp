/*
 * Checks the pure isolation rules against literal inputs and outputs: splitting, refusals, rule
 * text and the state record. The expected texts are spelled out in full, so a change to a message,
 * a rule line or the JSON form has to be made here too. Each table loop puts its input in the
 * trace, which tells the failing row apart from the others.
 */
#include "contain/isolation/host_isolation.h"

#include <gtest/gtest.h>

#include "base/iso8601.h"

namespace vek::contain {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(VEKIsolation, CleaningSplitsAtCommasAndTrimsSpaceSeparatorsAndTabs) {
  // The second row ends in a no-break space and holds an ideographic space as its last piece: both
  // count as space separators, so the first is trimmed away and the second leaves an empty piece
  // that is dropped. Repeats survive, as the last row shows.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {" 10.0.0.5 ,, 192.168.1.2 ", {"10.0.0.5", "192.168.1.2"}},
      {"\t10.0.0.5\u00a0,\u3000", {"10.0.0.5"}},
      {"10.0.0.5\n", {"10.0.0.5\n"}},  // line breaks are not trimmed
      {",,, ,", {}},
      {"", {}},
      {"a,b,a", {"a", "b", "a"}},
  };
  for (const auto& [allow, cleaned] : cases) {
    SCOPED_TRACE(allow);
    EXPECT_EQ(VEKIsolation::clean(allow), cleaned);
  }
}

TEST(VEKIsolation, RefusalsInTheirOrder) {
  const std::string tooMany = "at most 4 addresses may stay reachable";
  const std::string minutes = "isolation lasts 1\u201360 minutes (renew to extend)";
  struct Case {
    std::vector<std::string> allow;
    std::int64_t minutes;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {{}, 0, "at least one address must stay reachable (the central)"},
      {{"1.1.1.1", "1.1.1.1", "1.1.1.1", "1.1.1.1", "1.1.1.1"}, 0, tooMany},  // count before minutes
      {{"10.0.0.5", "10.0.0.5", "10.0.0.5", "10.0.0.5"}, 5, std::nullopt},
      {{"8.8.8.8"}, 0, minutes},  // minutes before any address
      {{"10.0.0.5"}, 61, minutes},
      {{"10.0.0.5"}, -1, minutes},
      {{"10.0.0.5"}, INT64_MIN, minutes},
      {{"10.0.0.5"}, 1, std::nullopt},
      {{"10.0.0.5"}, 60, std::nullopt},
      {{"10.1"}, 5, "10.1 is not an IPv4 address"},
      {{"10.0.0.5", "8.8.8.8", "x"}, 5, "8.8.8.8 is not on the local network"},
      {{"169.254.3.4", "127.0.0.1", "172.31.0.1", "192.168.1.2"}, 5, std::nullopt},
      {{"172.32.0.1"}, 5, "172.32.0.1 is not on the local network"},
      {{"010.0.0.5"}, 5, "010.0.0.5 is not an IPv4 address"},
  };
  for (const auto& c : cases) {
    // The first row has an empty list, where reading element 0 would be undefined behaviour.
    SCOPED_TRACE(c.allow.empty() ? "" : c.allow[0]);
    EXPECT_EQ(VEKIsolation::refusal(c.allow, c.minutes), c.refusal);
  }
}

TEST(VEKIsolation, RuleTextListsDistinctAddressesSorted) {
  EXPECT_EQ(VEKIsolation::rules({"192.168.1.2", "10.0.0.5", "192.168.1.2"}),
            "pass quick on lo0 all\n"
            "pass quick from { 10.0.0.5, 192.168.1.2 } to any keep state\n"
            "pass quick from any to { 10.0.0.5, 192.168.1.2 } keep state\n"
            "pass quick proto udp from any port 68 to any port 67 keep state\n"
            "block drop quick all\n");
  // The first rule line takes 22 characters with its line break, so the cut starts at the second
  // line; the next 40 characters run through the closing brace and the space after it.
  EXPECT_EQ(VEKIsolation::rules({"10.0.0.9", "10.0.0.10"}).substr(22, 40), "pass quick from { 10.0.0.10, 10.0.0.9 } ");
}

TEST(VEKIsolation, StateFileRoundTripAndItsExactForm) {
  const auto until = *base::parseInternetDateTime("2025-03-01T14:05:00Z");
  // The repeated address shows that the record keeps the list as given; merging happens in the
  // rule text.
  const IsolationState withToken{.allow = {"10.0.0.5", "10.0.0.5"}, .until = until, .uid = 501, .pfToken = "77"};
  EXPECT_EQ(VEKIsolation::encode(withToken),
            bytes(R"({"allow":["10.0.0.5","10.0.0.5"],"pfToken":"77","uid":501,"until":"2025-03-01T14:05:00Z"})"));
  EXPECT_EQ(VEKIsolation::decode(*VEKIsolation::encode(withToken)), withToken);
  IsolationState without = withToken;
  without.pfToken.reset();
  // Without a token the key is left out altogether, not written as null.
  EXPECT_EQ(VEKIsolation::encode(without), bytes(R"({"allow":["10.0.0.5","10.0.0.5"],"uid":501,"until":"2025-03-01T14:05:00Z"})"));
  EXPECT_EQ(VEKIsolation::decode(*VEKIsolation::encode(without)), without);
  // The fraction is dropped when written.
  IsolationState fractional = without;
  // Half a second more still encodes to the same bytes, so a state with a fraction would not
  // compare equal after a round trip.
  fractional.until += 500ms;
  EXPECT_EQ(VEKIsolation::encode(fractional), VEKIsolation::encode(without));
}

TEST(VEKIsolation, DamagedStateFilesDoNotDecode) {
  // The rows go from text that is no JSON object, through one missing member at a time, to values
  // of a wrong form or type. 4294967296 is 2^32, one more than a 32-bit uid can hold.
  const std::vector<std::string> damaged = {
      "",
      "[]",
      "{",
      R"({"uid":501,"until":"2025-03-01T14:05:00Z"})",
      R"({"allow":["10.0.0.5"],"until":"2025-03-01T14:05:00Z"})",
      R"({"allow":["10.0.0.5"],"uid":501})",
      R"({"allow":["10.0.0.5"],"uid":501,"until":"2025-03-01T14:05:00.5Z"})",
      R"({"allow":["10.0.0.5"],"uid":501,"until":"2025-03-01 14:05:00"})",
      R"({"allow":["10.0.0.5"],"uid":-1,"until":"2025-03-01T14:05:00Z"})",
      R"({"allow":["10.0.0.5"],"uid":4294967296,"until":"2025-03-01T14:05:00Z"})",
      R"({"allow":"10.0.0.5","uid":501,"until":"2025-03-01T14:05:00Z"})",
      R"({"allow":[5],"uid":501,"until":"2025-03-01T14:05:00Z"})",
      R"({"allow":["10.0.0.5"],"pfToken":77,"uid":501,"until":"2025-03-01T14:05:00Z"})",
      R"({"allow":["10.0.0.5"],"uid":"501","until":"2025-03-01T14:05:00Z"})",
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    EXPECT_EQ(VEKIsolation::decode(bytes(text)), std::nullopt);
  }
}

}  // namespace
}  // namespace vek::contain

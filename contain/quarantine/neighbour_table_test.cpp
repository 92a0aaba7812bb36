/*
 * Checks how pairs become a table and how claims outlive the reading they came from. The first
 * test needs no state, while the second feeds one memory a series of readings at rising times, so
 * each expectation there depends on the calls before it.
 */
#include "contain/quarantine/neighbour_table.h"

#include <gtest/gtest.h>

namespace vek::contain {
namespace {

using namespace std::chrono_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(NeighbourTable, EachHardwareAddressAnswersWhereItWasSeenFirst) {
  const auto table = VEKQuarantine::neighbourTable(Pairs{{"10.0.0.20", "a"}, {"10.0.0.10", "a"}, {"10.0.0.5", "b"},
                                                         {"10.0.0.5", "c"}});
  EXPECT_EQ(table.macOf, (std::map<std::string, std::string>{{"10.0.0.20", "a"}, {"10.0.0.10", "a"}, {"10.0.0.5", "b"}}));
  EXPECT_EQ(table.addressOf, (std::map<std::string, std::string>{{"a", "10.0.0.20"}, {"b", "10.0.0.5"}}));
  // The pair with "c" repeats an address already taken by "b", so it leaves no claim.
  EXPECT_EQ(table.claimants.at("10.0.0.5"), std::set<std::string>{"b"});
  // A listing without times: the address that sorts first.
  EXPECT_EQ(VEKQuarantine::neighbourTable(std::map<std::string, std::string>{{"10.0.0.20", "a"}, {"10.0.0.10", "a"}})
                .addressOf.at("a"),
            "10.0.0.10");
}

TEST(NeighbourMemory, RemembersClaimsForItsWindowAndAtMostItsCapacity) {
  NeighbourMemory memory(1h, 3);
  const auto t0 = std::chrono::system_clock::time_point{} + 1000h;
  (void)memory.observe(VEKQuarantine::neighbourTable(Pairs{{"10.0.0.10", "controller"}, {"10.0.0.66", "intruder"}}), t0);
  // The intruder answers for the controller's address: both claims stand.
  auto table = memory.observe(VEKQuarantine::neighbourTable(Pairs{{"10.0.0.10", "intruder"}}), t0 + 10min);
  EXPECT_EQ(table.macOf.at("10.0.0.10"), "intruder");
  EXPECT_EQ(table.claimants.at("10.0.0.10"), (std::set<std::string>{"controller", "intruder"}));
  // This address is missing from the second reading; its claim comes from memory, 10 minutes old.
  EXPECT_EQ(table.claimants.at("10.0.0.66"), std::set<std::string>{"intruder"});
  // An hour after the controller was last seen, its claim is forgotten.
  table = memory.observe(VEKQuarantine::neighbourTable(Pairs{{"10.0.0.10", "intruder"}}), t0 + 61min);
  EXPECT_EQ(table.claimants.at("10.0.0.10"), std::set<std::string>{"intruder"});
  // Last seen at t0, it is 61 minutes old against a window of 60, and an address left without
  // claims is dropped.
  EXPECT_FALSE(table.claimants.contains("10.0.0.66"));
  // Beyond its capacity the addresses unseen longest go first.
  (void)memory.observe(VEKQuarantine::neighbourTable(Pairs{{"10.0.0.1", "x"}}), t0 + 62min);
  (void)memory.observe(VEKQuarantine::neighbourTable(Pairs{{"10.0.0.2", "y"}}), t0 + 63min);
  table = memory.observe(VEKQuarantine::neighbourTable(Pairs{{"10.0.0.3", "z"}}), t0 + 64min);
  // Four addresses were remembered, last seen at 61, 62, 63 and 64 minutes; with room for three,
  // the one from minute 61 goes.
  EXPECT_EQ(table.claimants.size(), 3U);
  EXPECT_FALSE(table.claimants.contains("10.0.0.10"));
}

}  // namespace
}  // namespace vek::contain

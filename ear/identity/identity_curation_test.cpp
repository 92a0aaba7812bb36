/*
 * Drives the labels, address roles, merge and split of IdentityTable through its public calls, and
 * looks into the raw index maps through IdentityTableTesting where a test is about an index.
 * Devices are made by calling resolve with a MAC, an IP key, a token and a time; a token or IP key
 * already known to the table is how a second address lands on an existing device. Refused calls go
 * through one helper that compares the table before and after. RoleTable and MergeTable build
 * richer starting states in their constructors, where the order of resolve and setRole calls
 * decides which device indexes an address.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ear/identity/identity_table.h"
#include "ear/identity/identity_table_testing.h"

namespace vek::ear {
namespace {

using namespace identity_testing;
using std::nullopt;

// Runs `refused` on `table` and checks that it changed nothing at all: not the
// identities, not an index, not a redirect.
void expectUnchanged(IdentityTable& table, const std::function<void(IdentityTable&)>& refused) {
  // `auto` drops any reference, so `before` is a copy that the call cannot alter. Bound by
  // reference to live maps, the comparison below would compare the table with itself.
  const auto before = IdentityTableTesting::maps(table);
  const IdentitySnapshot snapshotBefore = table.snapshot();
  refused(table);
  EXPECT_TRUE(IdentityTableTesting::maps(table) == before);
  EXPECT_EQ(table.snapshot(), snapshotBefore);
}

TEST(IdentityCuration, TrustAndKindCountARevisionOnlyWhenTheyChange) {
  struct Case {
    const char* name;
    std::function<void(IdentityTable&, const DeviceID&)> set;
    // The revision expected after the call, counting from the 1 that a first resolve gives.
    std::uint32_t revision;
  };
  // A new device starts as learned and unknown, which makes those two values the "same" cases: the
  // setter returns early and the revision stays 1. A different value raises it to 2.
  const std::vector<Case> cases = {
      {"same trust", [](IdentityTable& t, const DeviceID& id) { t.setTrust(id, TrustState::learned); }, 1},
      {"new trust", [](IdentityTable& t, const DeviceID& id) { t.setTrust(id, TrustState::quarantined); }, 2},
      {"same kind", [](IdentityTable& t, const DeviceID& id) { t.setKind(id, DeviceKind::unknown); }, 1},
      {"new kind", [](IdentityTable& t, const DeviceID& id) { t.setKind(id, DeviceKind::hmi); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdentityTable table;
    const DeviceID id = table.resolve(universal(1), nullopt, nullopt, noon);
    c.set(table, id);
    EXPECT_EQ(table.device(id)->revision, c.revision);
  }

  // The cases above look only at the revision, so this part checks that the values are stored.
  // Both labels go on one identity, which would show a setter that disturbed the other field.
  IdentityTable table;
  const DeviceID id = table.resolve(universal(1), nullopt, nullopt, noon);
  table.setTrust(id, TrustState::approved);
  table.setKind(id, DeviceKind::plc);
  EXPECT_EQ(table.device(id)->trust, TrustState::approved);
  EXPECT_EQ(table.device(id)->kind, DeviceKind::plc);
}

// The merge has to come first, because it refuses an identity whose trust is no longer learned.
// After it `gone` has no entry of its own, so the labels arrive only if the setters follow the
// redirect to `kept`.
TEST(IdentityCuration, LabelsReachAnIdentityThroughItsRedirect) {
  IdentityTable table;
  const DeviceID gone = table.resolve(universal(1), nullopt, nullopt, noon);
  const DeviceID kept = table.resolve(universal(2), nullopt, nullopt, noon);
  ASSERT_TRUE(table.merge(gone, kept));
  table.setKind(gone, DeviceKind::rtu);
  table.setTrust(gone, TrustState::approved);
  EXPECT_EQ(table.device(kept)->kind, DeviceKind::rtu);
  EXPECT_EQ(table.device(kept)->trust, TrustState::approved);
}

// One device with a `nic` address, a locally administered one, and a universal
// address demoted to `sharedGateway` that another device has since indexed.
struct RoleTable {
  // Members are initialised in declaration order, so `table` must stay above `x`, whose
  // initialiser calls resolve on it.
  IdentityTable table;
  DeviceID x = table.resolve(universal(1), ipv4(1), token("X"), noon);
  // Assigned last in the constructor, since universal(3) can go to a second device only after X
  // has given up its index entry.
  DeviceID other;

  RoleTable() {
    // The shared key ipv4(1) is what brings the locally administered address to X, where it is
    // held as ephemeral.
    EXPECT_EQ(table.resolve(local(1), ipv4(1), nullopt, noon), x);
    EXPECT_EQ(table.resolve(universal(3), nullopt, token("X"), noon), x);
    // Demoting removes universal(3) from byMAC. Without this step the next resolve would find X
    // again instead of making `other`.
    EXPECT_TRUE(table.setRole(universal(3), x, MACRole::sharedGateway));
    other = table.resolve(universal(3), nullopt, nullopt, noon);  // nobody indexes it: a new device
  }
};

TEST(IdentityCuration, SetRoleRefusalsChangeNothing) {
  struct Case {
    const char* name;
    MAC mac;
    // False sends the call to fixedID(99), an id that has no identity in this table.
    bool onX;
    MACRole role;
  };
  // The cases stop at different checks in setRole: local(1) is not a universal unicast address,
  // universal(3) is already in byMAC, universal(9) has no binding on X, and fixedID(99) finds no
  // live identity.
  const std::vector<Case> cases = {
      {"locally administered to nic", local(1), true, MACRole::nic},
      {"universal address indexed to another device to nic", universal(3), true, MACRole::nic},
      {"address the identity does not hold", universal(9), true, MACRole::ephemeral},
      {"id that leads nowhere", universal(1), false, MACRole::ephemeral},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoleTable roles;
    expectUnchanged(roles.table, [&](IdentityTable& table) {
      EXPECT_FALSE(table.setRole(c.mac, c.onX ? roles.x : fixedID(99), c.role));
    });
  }
}

// Holding the role already has to be tested before the index is looked at. universal(1) is a nic
// address and therefore indexed, so the promotion rule would answer false if it ran first.
TEST(IdentityCuration, SetRoleToTheRoleHeldIsTrueWithoutAChange) {
  RoleTable roles;
  expectUnchanged(roles.table, [&](IdentityTable& table) {
    EXPECT_TRUE(table.setRole(universal(1), roles.x, MACRole::nic));
    EXPECT_TRUE(table.setRole(local(1), roles.x, MACRole::ephemeral));
  });
}

TEST(IdentityCuration, PromotingAnUnindexedUniversalAddressIndexesIt) {
  IdentityTable table;
  const DeviceID x = table.resolve(universal(1), nullopt, nullopt, noon);
  ASSERT_TRUE(table.setRole(universal(1), x, MACRole::sharedGateway));
  EXPECT_FALSE(IdentityTableTesting::maps(table).byMAC.contains(universal(1)));
  // Read after the demotion, which already counted one change: resolve gives 1, demoting gives 2,
  // and the promotion below must give 3.
  const std::uint32_t revision = table.device(x)->revision;

  EXPECT_TRUE(table.setRole(universal(1), x, MACRole::nic));
  EXPECT_EQ(IdentityTableTesting::maps(table).byMAC.at(universal(1)), x);
  EXPECT_EQ(table.device(x)->macs, (std::vector<MACBinding>{{universal(1), MACRole::nic}}));
  EXPECT_EQ(table.device(x)->revision, revision + 1);
}

TEST(IdentityCuration, PromotionIsRefusedEvenWhenTheIndexNamesTheSameIdentity) {
  // X holds universal(1) demoted to ephemeral; the identity that took the address
  // over is merged into X, whose index entry then names X.
  IdentityTable table;
  const DeviceID x = table.resolve(universal(1), nullopt, nullopt, noon);
  ASSERT_TRUE(table.setRole(universal(1), x, MACRole::ephemeral));
  // The demotion took universal(1) out of the index, so this resolve finds nobody and makes a
  // second device that indexes it.
  const DeviceID taker = table.resolve(universal(1), nullopt, nullopt, noon);
  ASSERT_TRUE(table.merge(taker, x));
  // X already holds the address, so merge keeps X's ephemeral binding and does not copy the
  // taker's nic one. Only the index entry is renamed to X, giving the state under test: indexed to
  // X, yet not held as nic.
  ASSERT_EQ(table.device(x)->macs, (std::vector<MACBinding>{{universal(1), MACRole::ephemeral}}));
  ASSERT_EQ(IdentityTableTesting::maps(table).byMAC.at(universal(1)), x);
  expectUnchanged(table, [&](IdentityTable& t) { EXPECT_FALSE(t.setRole(universal(1), x, MACRole::nic)); });
}

TEST(IdentityCuration, DemotingANICAddressUnindexesIt) {
  IdentityTable table;
  const DeviceID x = table.resolve(universal(1), nullopt, nullopt, noon);
  EXPECT_TRUE(table.setRole(universal(1), x, MACRole::sharedGateway));
  EXPECT_EQ(table.device(x)->macs, (std::vector<MACBinding>{{universal(1), MACRole::sharedGateway}}));
  // One for the resolve that made the device and one for the role change; removing the index entry
  // is part of the same change.
  EXPECT_EQ(table.device(x)->revision, 2U);
  EXPECT_FALSE(IdentityTableTesting::maps(table).byMAC.contains(universal(1)));
  // The address alone no longer finds the device.
  EXPECT_NE(table.resolve(universal(1), nullopt, nullopt, noon), x);
}

// setRole removes an index entry only when it leads to the identity being changed. Here it leads
// to `other`, so the role on X changes while the entry stays; erasing it would stop the address
// from finding `other`.
TEST(IdentityCuration, DemotingLeavesAnotherDevicesIndexEntryInPlace) {
  RoleTable roles;
  // universal(3) is sharedGateway on X and indexed to the other device.
  EXPECT_TRUE(roles.table.setRole(universal(3), roles.x, MACRole::ephemeral));
  EXPECT_EQ(IdentityTableTesting::maps(roles.table).byMAC.at(universal(3)), roles.other);
}

// A learned device A (plc, seen 11:00-12:30) with a token, a nic address, a
// sharedGateway address and an IP key; a learned device B (unknown kind, seen
// 12:00-13:00) that holds the sharedGateway address as nic.
struct MergeTable {
  IdentityTable table;
  DeviceID a;
  DeviceID b;

  MergeTable() {
    // Sets A's firstSeen to 11:00, earlier than anything seen of B, so that the merge has to move
    // the target's firstSeen back.
    a = table.resolve(universal(1), ipv4(1), token("A"), noon - 1h);
    EXPECT_EQ(table.resolve(universal(2), nullopt, token("A"), noon - 1h), a);
    // Frees universal(2) in the index so that the resolve for `b` makes a new device. A keeps its
    // binding, which gives the two devices one address in common under different roles.
    EXPECT_TRUE(table.setRole(universal(2), a, MACRole::sharedGateway));
    table.setKind(a, DeviceKind::plc);
    // Moves A's lastSeen to 12:30, which lies inside B's range and so must not win over B's 13:00.
    EXPECT_EQ(table.resolve(universal(1), nullopt, nullopt, noon + 30min), a);
    b = table.resolve(universal(2), ipv4(2), nullopt, noon);
    EXPECT_EQ(table.resolve(universal(2), nullopt, nullopt, noon + 1h), b);
  }
};

TEST(IdentityMerge, TheTargetGainsWhatItLackedAndEveryKeyLeadsToIt) {
  MergeTable merging;
  // A copy taken before the merge, from which the expected result is built; fields not set below
  // must come out as B had them.
  const DeviceIdentity b = *merging.table.device(merging.b);
  ASSERT_TRUE(merging.table.merge(merging.a, merging.b));

  DeviceIdentity expected = b;
  // The target's bindings come first and the missing ones are appended. A's sharedGateway binding
  // for universal(2) is dropped because B already holds that address, and B's nic role stays.
  expected.macs = {{universal(2), MACRole::nic}, {universal(1), MACRole::nic}};
  expected.tokens = {token("A")};
  expected.kind = DeviceKind::plc;
  // The merged range is the union of both: 11:00 from A and 13:00 from B.
  expected.firstSeen = noon - 1h;
  expected.lastSeen = noon + 1h;
  // A merge counts as one revision of the target, however many fields it changes, and the source's
  // count is not added.
  expected.revision = b.revision + 1;
  EXPECT_EQ(merging.table.device(merging.b), expected);
  EXPECT_EQ(merging.table.device(merging.a), expected);
  EXPECT_EQ(merging.table.redirect(merging.a), merging.b);
  EXPECT_EQ(merging.table.count(), 1U);

  const auto maps = IdentityTableTesting::maps(merging.table);
  EXPECT_EQ(maps.byMAC.at(universal(1)), merging.b);
  EXPECT_EQ(maps.byToken.at(token("A")), merging.b);
  EXPECT_EQ(maps.byIP.at(ipv4(1)), merging.b);
  EXPECT_EQ(maps.byIP.at(ipv4(2)), merging.b);
}

TEST(IdentityMerge, AKnownKindStaysAndBothTokensAreKept) {
  IdentityTable table;
  const DeviceID a = table.resolve(universal(1), nullopt, token("A"), noon);
  const DeviceID b = table.resolve(universal(2), nullopt, token("B"), noon);
  table.setKind(a, DeviceKind::plc);
  table.setKind(b, DeviceKind::hmi);
  ASSERT_TRUE(table.merge(a, b));
  EXPECT_EQ(table.device(b)->kind, DeviceKind::hmi);
  // The source's token is appended after the target's own, hence B before A.
  EXPECT_EQ(table.device(b)->tokens, (std::vector{token("B"), token("A")}));
  EXPECT_EQ(table.resolve(nullopt, nullopt, token("A"), noon), b);
}

TEST(IdentityMerge, RedirectsIntoTheSourceFollowItToTheTarget) {
  IdentityTable table;
  const DeviceID c = table.resolve(universal(3), nullopt, nullopt, noon);
  const DeviceID a = table.resolve(universal(1), nullopt, nullopt, noon);
  const DeviceID b = table.resolve(universal(2), nullopt, nullopt, noon);
  ASSERT_TRUE(table.merge(c, a));
  // The first merge left the redirect c to a. This one must rewrite it to c to b before adding a
  // to b, because `a` no longer has an entry.
  ASSERT_TRUE(table.merge(a, b));
  EXPECT_EQ(table.redirect(c), b);
  EXPECT_EQ(table.redirect(a), b);
  EXPECT_EQ(table.device(c)->id, b);
}

TEST(IdentityMerge, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(IdentityTable&, const DeviceID& a, const DeviceID& b)> prepare;
    // With both flags false the merge is A into B; this flag is looked at before the other one.
    bool aIntoItself;
    bool aIntoStranger;
  };
  const auto none = [](IdentityTable&, const DeviceID&, const DeviceID&) {};
  const std::vector<Case> cases = {
      {"approved source", [](IdentityTable& t, const DeviceID& a, const DeviceID&) { t.setTrust(a, TrustState::approved); },
       false, false},
      {"quarantined target",
       [](IdentityTable& t, const DeviceID&, const DeviceID& b) { t.setTrust(b, TrustState::quarantined); }, false,
       false},
      {"into itself", none, true, false},
      {"into an id that leads nowhere", none, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MergeTable merging;
    c.prepare(merging.table, merging.a, merging.b);
    const DeviceID into = c.aIntoItself ? merging.a : c.aIntoStranger ? fixedID(99) : merging.b;
    expectUnchanged(merging.table, [&](IdentityTable& t) { EXPECT_FALSE(t.merge(merging.a, into)); });
  }

  SCOPED_TRACE("into itself through a redirect");
  MergeTable merging;
  // After `third` is merged, both ids lead to B. The refusal therefore depends on comparing the
  // ids after redirects are followed, as the two passed in differ.
  const DeviceID third = merging.table.resolve(universal(7), nullopt, nullopt, noon);
  ASSERT_TRUE(merging.table.merge(third, merging.b));
  expectUnchanged(merging.table, [&](IdentityTable& t) { EXPECT_FALSE(t.merge(third, merging.b)); });
}

TEST(IdentitySplit, MovesTheAddressToANewIdentityAndLeavesTheRestBehind) {
  IdentityTable table;
  const DeviceID old = table.resolve(universal(1), ipv4(1), token("T"), noon);
  ASSERT_EQ(table.resolve(local(1), ipv4(1), nullopt, noon), old);
  ASSERT_EQ(table.resolve(universal(2), nullopt, token("T"), noon), old);
  const DeviceIdentity before = *table.device(old);

  // Splitting an hour after the device was seen tells the split time apart from the old firstSeen,
  // which the new identity must not inherit.
  const auto split = table.split(old, universal(1), noon + 1h);
  ASSERT_TRUE(split);

  DeviceIdentity expectedOld = before;
  // The bindings left behind keep their order: local(1) was added before universal(2), and only
  // universal(1) is taken out.
  expectedOld.macs = {{local(1), MACRole::ephemeral}, {universal(2), MACRole::nic}};
  expectedOld.revision = before.revision + 1;
  EXPECT_EQ(table.device(old), expectedOld);

  // Trust and kind are left as the constructor sets them, since a split passes on nothing but the
  // address.
  DeviceIdentity expectedNew(*split, noon + 1h);
  expectedNew.macs = {{universal(1), MACRole::nic}};
  expectedNew.revision = 1;
  EXPECT_EQ(table.device(*split), expectedNew);

  const auto maps = IdentityTableTesting::maps(table);
  EXPECT_EQ(maps.byMAC.at(universal(1)), *split);
  // The IP key was first seen together with universal(1), yet it stays with the old identity:
  // split moves the MAC entry alone.
  EXPECT_EQ(maps.byIP.at(ipv4(1)), old);
  EXPECT_EQ(maps.byToken.at(token("T")), old);
  EXPECT_FALSE(maps.redirects.contains(*split));
}

// Removing the last address is allowed here because the token can still find the old identity. The
// same split without a token is refused in the next test.
TEST(IdentitySplit, TheOnlyAddressMaySplitOffWhenATokenStaysBehind) {
  IdentityTable table;
  const DeviceID old = table.resolve(universal(1), nullopt, token("T"), noon);
  const auto split = table.split(old, universal(1), noon);
  ASSERT_TRUE(split);
  EXPECT_TRUE(table.device(old)->macs.empty());
  EXPECT_EQ(table.device(old)->tokens, std::vector{token("T")});
}

TEST(IdentitySplit, RefusalsChangeNothing) {
  // `lone` holds only universal(1) and no token; `rich` holds a token,
  // universal(2) as nic, local(1) as ephemeral and universal(3) as sharedGateway.
  struct Case {
    const char* name;
    std::function<void(IdentityTable&, const DeviceID& lone, const DeviceID& rich)> prepare;
    bool onLone;
    MAC mac;
  };
  const auto none = [](IdentityTable&, const DeviceID&, const DeviceID&) {};
  // universal(2) on `rich` could be split off while the device is learned, so in the approved and
  // quarantined cases trust alone causes the refusal. universal(1) on `rich` fails because its
  // index entry leads to `lone`, and universal(3) because demoting removed its entry.
  const std::vector<Case> cases = {
      {"would leave an empty identity", none, true, universal(1)},
      {"ephemeral address", none, false, local(1)},
      {"sharedGateway address", none, false, universal(3)},
      {"address indexed to another identity", none, false, universal(1)},
      {"address nobody holds", none, false, universal(9)},
      {"approved identity",
       [](IdentityTable& t, const DeviceID&, const DeviceID& rich) { t.setTrust(rich, TrustState::approved); }, false,
       universal(2)},
      {"quarantined identity",
       [](IdentityTable& t, const DeviceID&, const DeviceID& rich) { t.setTrust(rich, TrustState::quarantined); },
       false, universal(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdentityTable table;
    const DeviceID lone = table.resolve(universal(1), nullopt, nullopt, noon);
    const DeviceID rich = table.resolve(universal(2), ipv4(2), token("R"), noon);
    ASSERT_EQ(table.resolve(local(1), ipv4(2), nullopt, noon), rich);
    ASSERT_EQ(table.resolve(universal(3), nullopt, token("R"), noon), rich);
    ASSERT_TRUE(table.setRole(universal(3), rich, MACRole::sharedGateway));
    c.prepare(table, lone, rich);
    expectUnchanged(table, [&](IdentityTable& t) { EXPECT_EQ(t.split(c.onLone ? lone : rich, c.mac, noon), nullopt); });
  }

  // On an empty table the id itself leads nowhere, which ends the call before the address is
  // looked up.
  IdentityTable table;
  expectUnchanged(table, [](IdentityTable& t) { EXPECT_EQ(t.split(fixedID(1), universal(1), noon), nullopt); });
}

}  // namespace
}  // namespace vek::ear

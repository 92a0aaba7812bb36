/*
 * Drives `IdentityTable` through observations and checks which identity each one reaches, what
 * gets recorded on it and which indexes change. Tests look at returned ids, at copies of
 * identities and, through `IdentityTableTesting`, at the private maps. Observations are often
 * repeated at the same instant, because seen times move with `now` and would otherwise hide that
 * nothing else changed. The last test runs writers against a reader and then checks the end state
 * that does not depend on how the threads interleaved.
 */
#include "ear/identity/identity_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ear/identity/identity_table_testing.h"

namespace vek::ear {
namespace {

using namespace identity_testing;
using std::nullopt;

// The cast turns the signed result of `count_if` into the type of `maxEphemeralMACs`, with which
// it is compared.
std::size_t ephemeralCount(const DeviceIdentity& identity) {
  return static_cast<std::size_t>(std::count_if(identity.macs.begin(), identity.macs.end(), [](MACBinding binding) {
    return binding.role == MACRole::ephemeral;
  }));
}

// Two known devices: X with a token, a universal address and an IP key; Y with a
// universal address and an IP key.
struct TwoDevices {
  // The order of the members matters: `x` and `y` are initialised by calls on `table`, so it must
  // be declared before them. Both devices start at revision 1, since one observation adds at most
  // 1 however many keys it records.
  IdentityTable table;
  DeviceID x = table.resolve(universal(1), ipv4(1), token("X"), noon);
  DeviceID y = table.resolve(universal(2), ipv4(2), nullopt, noon);
};

TEST(IdentityResolution, TrustsTokenThenUniversalAddressThenIP) {
  enum class Expect { x, y, fresh };
  struct Case {
    const char* name;
    std::optional<MAC> mac;
    std::optional<IPKey> ip;
    std::optional<HardwareToken> token;
    Expect expect;
  };
  // In each row the keys point at different devices or at none, so the id shows which key decided.
  // With `universal(2)` and `ipv4(1)`, the address leads to Y and the IP key to X, and Y must win.
  // A token not in the index decides nothing, and the search goes on with the weaker keys.
  const std::vector<Case> cases = {
      {"token beats a universal address", universal(2), nullopt, token("X"), Expect::x},
      {"token beats an IP key", nullopt, ipv4(2), token("X"), Expect::x},
      {"universal address beats an IP key", universal(2), ipv4(1), nullopt, Expect::y},
      {"unknown token falls back to the address", universal(1), nullopt, token("other"), Expect::x},
      {"unknown token falls back to the IP key", nullopt, ipv4(2), token("other"), Expect::y},
      {"unknown universal address never uses the IP key", universal(9), ipv4(1), nullopt, Expect::fresh},
      {"locally administered address uses the IP key", local(1), ipv4(1), nullopt, Expect::x},
      {"multicast address uses the IP key", MAC(0x01005E000001), ipv4(1), nullopt, Expect::x},
      {"all-zero address uses the IP key", MAC(0), ipv4(2), nullopt, Expect::y},
      {"IP key alone", nullopt, ipv4(1), nullopt, Expect::x},
      {"same IP on another segment is another key", nullopt, ipv4(1, 1), nullopt, Expect::fresh},
      {"IPv6 never equals an IPv4 key", nullopt, IPKey{SegmentID{0}, IPAddress::v6({0, 0x0A000001})}, nullopt,
       Expect::fresh},
      {"nothing at all", nullopt, nullopt, nullopt, Expect::fresh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resolving records keys and can move an IP key to another device, so every case starts from
    // new devices.
    TwoDevices devices;
    const DeviceID id = devices.table.resolve(c.mac, c.ip, c.token, noon + 1s);
    // The count is checked beside the id: a match must leave two identities, and only a fresh one
    // makes a third.
    switch (c.expect) {
      case Expect::x:
        EXPECT_EQ(id, devices.x);
        EXPECT_EQ(devices.table.count(), 2U);
        break;
      case Expect::y:
        EXPECT_EQ(id, devices.y);
        EXPECT_EQ(devices.table.count(), 2U);
        break;
      case Expect::fresh:
        EXPECT_NE(id, devices.x);
        EXPECT_NE(id, devices.y);
        EXPECT_EQ(devices.table.count(), 3U);
        break;
    }
  }
}

// With no key there is nothing to look up and nothing to index, so no later observation can lead
// back to such an identity, and two of them stay apart even at the same instant.
TEST(IdentityResolution, AnEmptyObservationMakesANewBareIdentityEveryTime) {
  IdentityTable table;
  const DeviceID first = table.resolve(nullopt, nullopt, nullopt, noon);
  const DeviceID second = table.resolve(nullopt, nullopt, nullopt, noon);
  EXPECT_NE(first, second);
  EXPECT_EQ(table.count(), 2U);
  const auto identity = table.device(first);
  ASSERT_TRUE(identity);
  // Comparing the whole value also shows that no address, token or revision was added.
  EXPECT_EQ(*identity, DeviceIdentity(first, noon));
}

TEST(IdentityResolution, FirstSightIndexesTheAddressAndIPAndSeeingAgainOnlyMovesLastSeen) {
  IdentityTable table;
  const DeviceID id = table.resolve(universal(1), ipv4(5), nullopt, noon);

  DeviceIdentity expected(id, noon);
  expected.macs = {{universal(1), MACRole::nic}};
  // Only the address counts as a change; the IP key is stored in the index without touching the
  // revision.
  expected.revision = 1;
  EXPECT_EQ(table.device(id), expected);
  const auto maps = IdentityTableTesting::maps(table);
  EXPECT_EQ(maps.byMAC.at(universal(1)), id);
  EXPECT_EQ(maps.byIP.at(ipv4(5)), id);

  // The address is already indexed, so nothing is recorded and the revision stays at 1 while
  // `lastSeen` moves.
  EXPECT_EQ(table.resolve(universal(1), nullopt, nullopt, noon + 10s), id);
  expected.lastSeen = noon + 10s;
  EXPECT_EQ(table.device(id), expected);
}

TEST(IdentityResolution, AnUnknownUniversalAddressTakesOverTheIPKey) {
  IdentityTable table;
  const DeviceID x = table.resolve(nullopt, ipv4(5), nullopt, noon);
  // The IP key leads to X, but an observation with a universal address never consults it, so a new
  // identity is made. Recording then overwrites the entry for the key, whoever held it.
  const DeviceID fresh = table.resolve(universal(2), ipv4(5), nullopt, noon);
  EXPECT_NE(fresh, x);
  EXPECT_EQ(IdentityTableTesting::maps(table).byIP.at(ipv4(5)), fresh);
  // The key now leads to the new device.
  EXPECT_EQ(table.resolve(nullopt, ipv4(5), nullopt, noon), fresh);
}

TEST(IdentityResolution, ANonUniversalAddressIsRecordedAsEphemeralAndNeverIndexed) {
  IdentityTable table;
  const DeviceID x = table.resolve(universal(1), ipv4(5), nullopt, noon);
  // The local address identifies nothing by itself; X is found by the IP key, and the address is
  // then added to it.
  EXPECT_EQ(table.resolve(local(1), ipv4(5), nullopt, noon), x);
  EXPECT_EQ(table.device(x)->macs,
            (std::vector<MACBinding>{{universal(1), MACRole::nic}, {local(1), MACRole::ephemeral}}));
  EXPECT_EQ(table.device(x)->revision, 2U);
  EXPECT_FALSE(IdentityTableTesting::maps(table).byMAC.contains(local(1)));

  // Seen again, it is neither added twice nor counted as a change.
  EXPECT_EQ(table.resolve(local(1), ipv4(5), nullopt, noon), x);
  EXPECT_EQ(table.device(x)->macs.size(), 2U);
  EXPECT_EQ(table.device(x)->revision, 2U);
}

TEST(IdentityResolution, ATokenMatchLeavesAnotherDevicesAddressAloneButTakesTheIP) {
  TwoDevices devices;
  const auto before = IdentityTableTesting::maps(devices.table);
  // The token picks X although the address is indexed to Y. An indexed address is not recorded
  // again, so Y keeps it, while the IP key goes to X without a condition.
  EXPECT_EQ(devices.table.resolve(universal(2), ipv4(7), token("X"), noon), devices.x);

  const auto after = IdentityTableTesting::maps(devices.table);
  EXPECT_EQ(after.byMAC, before.byMAC);
  // Equality of the whole identity holds only because this observation has the same time as the
  // first; a later one would move `lastSeen`.
  EXPECT_EQ(after.byID.at(devices.x), before.byID.at(devices.x));  // nothing recorded, no revision
  EXPECT_EQ(after.byIP.at(ipv4(7)), devices.x);
}

TEST(IdentityResolution, AnObservationKeepsTheRoleGivenToAnAddressTheIdentityHolds) {
  IdentityTable table;
  const DeviceID x = table.resolve(universal(1), nullopt, token("X"), noon);
  // Leaving `nic` takes the address out of the index, so from here only the binding on the
  // identity tells that the address is known. Without the check for a held address, the next
  // observation would add it again as `nic` and index it.
  ASSERT_TRUE(table.setRole(universal(1), x, MACRole::sharedGateway));
  const auto before = IdentityTableTesting::maps(table);
  // Found by its token with the demoted address: nothing is recorded again.
  EXPECT_EQ(table.resolve(universal(1), nullopt, token("X"), noon), x);
  EXPECT_TRUE(IdentityTableTesting::maps(table) == before);
}

TEST(IdentityResolution, AnIdentityGetsOneTokenFromObservations) {
  TwoDevices devices;
  // Y is found by its address and takes the token it did not have.
  EXPECT_EQ(devices.table.resolve(universal(2), nullopt, token("Y"), noon), devices.y);
  EXPECT_EQ(devices.table.device(devices.y)->tokens, std::vector{token("Y")});
  // One revision came from the address at first sight, the second from the token.
  EXPECT_EQ(devices.table.device(devices.y)->revision, 2U);

  // X already holds one: a second token is neither recorded nor indexed.
  EXPECT_EQ(devices.table.resolve(universal(1), nullopt, token("X2"), noon), devices.x);
  EXPECT_EQ(devices.table.device(devices.x)->tokens, std::vector{token("X")});
  EXPECT_EQ(devices.table.device(devices.x)->revision, 1U);
  // An indexed second token would lead later observations to X by a token that X does not list.
  EXPECT_FALSE(IdentityTableTesting::maps(devices.table).byToken.contains(token("X2")));
}

TEST(IdentityResolution, OneObservationAddsAtMostOneRevision) {
  IdentityTable table;
  const DeviceID id = table.resolve(nullopt, ipv4(1), nullopt, noon);
  EXPECT_EQ(table.device(id)->revision, 0U);  // an IP key alone is no change
  // The token and the address are both new, yet they share one change flag, so the revision goes
  // from 0 to 1 and not to 2.
  EXPECT_EQ(table.resolve(local(1), ipv4(1), token("S"), noon), id);
  EXPECT_EQ(table.device(id)->tokens.size(), 1U);
  EXPECT_EQ(table.device(id)->macs.size(), 1U);
  EXPECT_EQ(table.device(id)->revision, 1U);
}

TEST(IdentityResolution, KeepsTheSixteenNewestEphemeralAddressesAndEveryOtherBinding) {
  IdentityTable table;
  // The IP key is what brings every later observation back here, since local addresses are never
  // indexed.
  const DeviceID id = table.resolve(universal(1), ipv4(1), nullopt, noon);
  // The cap is passed only at n = 17: 17 ephemeral bindings are one too many, so the first of them
  // in the list, `local(1)`, is dropped. The `nic` binding before it is skipped over and keeps its
  // place.
  for (std::uint64_t n = 1; n <= 17; ++n) {
    ASSERT_EQ(table.resolve(local(n), ipv4(1), nullopt, noon), id);
  }
  const auto identity = *table.device(id);
  EXPECT_EQ(ephemeralCount(identity), IdentityTable::maxEphemeralMACs);
  EXPECT_EQ(identity.macs.front(), (MACBinding{universal(1), MACRole::nic}));
  EXPECT_EQ(identity.macs[1].mac, local(2));  // local(1), the oldest, is gone
  EXPECT_EQ(identity.macs.back().mac, local(17));
  // One for the universal address and one for each of the 17 local ones; dropping a binding adds
  // none of its own.
  EXPECT_EQ(identity.revision, 18U);
}

TEST(IdentityResolution, SeenTimesWidenInBothDirections) {
  IdentityTable table;
  const DeviceID id = table.resolve(universal(1), nullopt, nullopt, noon);
  // An observation may arrive late: an earlier time moves only `firstSeen` and leaves `lastSeen`
  // at noon.
  EXPECT_EQ(table.resolve(universal(1), nullopt, nullopt, noon - 1h), id);
  EXPECT_EQ(table.device(id)->firstSeen, noon - 1h);
  EXPECT_EQ(table.device(id)->lastSeen, noon);
  EXPECT_EQ(table.resolve(universal(1), nullopt, nullopt, noon + 250ms), id);
  EXPECT_EQ(table.device(id)->firstSeen, noon - 1h);
  EXPECT_EQ(table.device(id)->lastSeen, noon + 250ms);
  EXPECT_EQ(table.device(id)->revision, 1U);
}

TEST(IdentityResolution, KeysOfAMergedAwayIdentityLeadToTheSurvivor) {
  TwoDevices devices;
  // X is folded into Y, so each of X's three keys, tried alone below, must give Y. A key that led
  // nowhere would make a new identity and raise the count.
  ASSERT_TRUE(devices.table.merge(devices.x, devices.y));
  EXPECT_EQ(devices.table.resolve(nullopt, nullopt, token("X"), noon), devices.y);
  EXPECT_EQ(devices.table.resolve(universal(1), nullopt, nullopt, noon), devices.y);
  EXPECT_EQ(devices.table.resolve(nullopt, ipv4(1), nullopt, noon), devices.y);
  EXPECT_EQ(devices.table.count(), 1U);
}

TEST(IdentityReading, RedirectIsOneStepWhileDeviceFollowsTheWholeChain) {
  // Chains longer than one step only come from restored snapshots.
  const DeviceID a = fixedID(1), b = fixedID(2), c = fixedID(3);
  IdentityTable table;
  // Only `c` is live. From `a` the walk takes two moves and stops at `c`, which has no redirect;
  // with two redirects stored, up to three moves are allowed.
  table.restore({1, {DeviceIdentity(c, noon)}, {{a, b}, {b, c}}, {}});

  EXPECT_EQ(table.redirect(a), b);
  EXPECT_EQ(table.redirect(b), c);
  EXPECT_EQ(table.redirect(c), nullopt);
  EXPECT_EQ(table.device(a), DeviceIdentity(c, noon));
  // An id without a redirect leads to itself, and as no identity has this one, the answer is none.
  EXPECT_EQ(table.device(fixedID(4)), nullopt);
}

TEST(IdentityReading, AllAndCountShowTheLiveIdentities) {
  TwoDevices devices;
  ASSERT_TRUE(devices.table.merge(devices.x, devices.y));
  EXPECT_EQ(devices.table.count(), 1U);
  const auto all = devices.table.all();
  ASSERT_EQ(all.size(), 1U);
  EXPECT_EQ(all.front().id, devices.y);
}

// Threads resolve, curate, merge and read at once. Every operation runs whole, so
// each snapshot a reader takes is consistent, and the end state is the one the
// operations give in any order.
TEST(IdentityTableConcurrency, OperationsFromManyThreadsStayWholeAndConsistent) {
  constexpr int writers = 4;
  constexpr std::uint64_t devicesPerWriter = 40;
  IdentityTable table;
  std::atomic<bool> writing{true};
  std::atomic<int> inconsistentSnapshots{0};

  std::thread reader([&] {
    while (writing.load()) {
      // The copy is taken under one hold of the lock, so the checks below can run at leisure while
      // the writers go on.
      const IdentitySnapshot snapshot = table.snapshot();
      std::vector<DeviceID> live;
      for (const auto& identity : snapshot.identities) live.push_back(identity.id);
      const auto isLive = [&](const DeviceID& id) { return std::find(live.begin(), live.end(), id) != live.end(); };
      for (const auto& binding : snapshot.ipBindings) {
        if (!isLive(binding.id)) ++inconsistentSnapshots;
      }
      for (const auto& redirect : snapshot.redirects) {
        // A merge removes `from`, adds its redirect and moves its IP keys in one operation. A live
        // `from`, or an entry whose target is not live, would mean that the reader saw a merge
        // half done.
        if (isLive(redirect.from) || !isLive(redirect.to)) ++inconsistentSnapshots;
      }
    }
  });

  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&table, w] {
      // Steps of 1000 keep the writers' addresses and tokens apart: writer 0 uses 0 to 39, writer
      // 1 uses 1000 to 1039. Only the eight IP keys are shared, and who holds those at the end
      // depends on timing, so that is not checked.
      const std::uint64_t base = static_cast<std::uint64_t>(w) * 1000;
      std::vector<DeviceID> ids;
      for (std::uint64_t n = 0; n < devicesPerWriter; ++n) {
        // Every writer also moves the same shared IP keys around.
        ids.push_back(table.resolve(universal(base + n), ipv4(static_cast<std::uint32_t>(n % 8)),
                                    token(std::to_string(base + n)), noon + std::chrono::seconds(n)));
        table.setKind(ids.back(), DeviceKind::plc);
      }
      // Fold each odd device into the even one before it.
      for (std::uint64_t n = 1; n < devicesPerWriter; n += 2) {
        // Merging must come before the trust is set, because `merge` refuses an identity whose
        // trust is not `learned`.
        EXPECT_TRUE(table.merge(ids[n], ids[n - 1]));
      }
      for (std::uint64_t n = 0; n < devicesPerWriter; n += 2) table.setTrust(ids[n], TrustState::approved);
    });
  }
  for (auto& thread : threads) thread.join();
  // Cleared only after all writers are joined, so the reader runs beside them to the end. The
  // reader loops until it sees this, so joining it first would never return.
  writing = false;
  reader.join();

  EXPECT_EQ(inconsistentSnapshots.load(), 0);
  // 4 writers with 40 devices each make 160, and every pair becomes one, which leaves 80.
  EXPECT_EQ(table.count(), writers * devicesPerWriter / 2);
  for (int w = 0; w < writers; ++w) {
    const std::uint64_t base = static_cast<std::uint64_t>(w) * 1000;
    for (std::uint64_t n = 0; n < devicesPerWriter; n += 2) {
      // These lookups use keys that are already recorded, so they leave the revisions checked
      // below as they were.
      const DeviceID survivor = table.resolve(universal(base + n), nullopt, nullopt, noon);
      EXPECT_EQ(table.resolve(universal(base + n + 1), nullopt, nullopt, noon), survivor);
      EXPECT_EQ(table.resolve(nullopt, nullopt, token(std::to_string(base + n + 1)), noon), survivor);
      const auto identity = table.device(survivor);
      ASSERT_TRUE(identity);
      EXPECT_EQ(identity->trust, TrustState::approved);
      EXPECT_EQ(identity->macs.size(), 2U);
      EXPECT_EQ(identity->tokens.size(), 2U);
      // Two records and a kind for each, one merge, one trust.
      EXPECT_EQ(identity->revision, 4U);
    }
  }
  // The same count as before the lookups shows that every key was found and none made a new
  // identity.
  EXPECT_EQ(table.count(), writers * devicesPerWriter / 2);
}

}  // namespace
}  // namespace vek::ear

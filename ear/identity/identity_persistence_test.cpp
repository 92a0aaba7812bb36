/*
 * Tests how an IdentityTable is turned into a snapshot, rebuilt from one, and carried through a
 * file. The restore tests hand-build snapshots containing conflicts, then inspect the result
 * through device() and through the internal maps that IdentityTableTesting exposes, because a
 * wrong index would not show in the identities themselves. The persistence tests fill a table with
 * populate, write it into a temporary folder, and compare maps, file text or folder contents.
 * Identities made with fixedID give predictable order and text; those from resolve are compared
 * without assuming which id is smaller.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/testing/temp_folder.h"
#include "ear/identity/identity_json.h"
#include "ear/identity/identity_table.h"
#include "ear/identity/identity_table_testing.h"

namespace vek::ear {
namespace {

using namespace identity_testing;
using std::nullopt;
using base::testing::contents;
using base::testing::TempFolder;
namespace fs = std::filesystem;

// The stream is a temporary, destroyed at the end of the statement, so the content is flushed and
// the file closed before the caller reads it. An existing file is truncated first.
void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

MACRole roleOf(const DeviceIdentity& identity, MAC mac) {
  for (const auto& binding : identity.macs) {
    if (binding.mac == mac) return binding.role;
  }
  ADD_FAILURE() << "no binding for " << mac.string();
  // A value is still needed after the failure is recorded. The callers expect nic or ephemeral, so
  // this one cannot pass for a correct answer.
  return MACRole::sharedGateway;
}

TEST(IdentitySnapshotTaking, ListsIdentitiesByIdWithEveryRedirectAndIPKey) {
  IdentityTable table;
  const DeviceID a = table.resolve(universal(1), ipv4(1), nullopt, noon);
  const DeviceID b = table.resolve(universal(2), ipv4(2), nullopt, noon);
  const DeviceID c = table.resolve(universal(3), nullopt, nullopt, noon);
  // Merging a into b leaves two identities, b and c, and a redirect from a to b.
  ASSERT_TRUE(table.merge(a, b));

  const IdentitySnapshot snapshot = table.snapshot();
  EXPECT_EQ(snapshot.version, 1);
  ASSERT_EQ(snapshot.identities.size(), 2U);
  // The ids come from resolve, so the test checks their order without knowing which is first; the
  // last expectation likewise accepts c in either place.
  EXPECT_LT(snapshot.identities[0].id.string(), snapshot.identities[1].id.string());
  EXPECT_EQ(snapshot.redirects, (std::vector<IdentitySnapshot::Redirect>{{a, b}}));
  EXPECT_EQ(snapshot.ipBindings.size(), 2U);
  // Address 1 was resolved to a, yet it is listed under b: the merge moves the IP keys of the
  // absorbed identity, and the snapshot copies the index as it stands.
  for (const auto& binding : snapshot.ipBindings) EXPECT_EQ(binding.id, b);
  EXPECT_TRUE(snapshot.identities[0].id == c || snapshot.identities[1].id == c);
}

TEST(IdentityRestore, TheIdentitySeenFirstKeepsASharedAddressAsNIC) {
  struct Case {
    const char* name;
    std::chrono::seconds firstSeenOf1;
    std::chrono::seconds firstSeenOf2;
    bool listTwoFirst;
    // The number given to fixedID for the identity expected to keep the address; the other of 1
    // and 2 is the loser.
    std::uint8_t winner;
  };
  // Each row rules out a simpler rule. In the first, list order would choose 2; in the second,
  // both list order and the smaller id would choose 1, but 2 was seen five seconds earlier; in the
  // third the times tie and the id decides against list order.
  const std::vector<Case> cases = {
      {"earlier wins though listed last", 0s, 5s, true, 1},
      {"earlier wins by time, not by id", 5s, 0s, false, 2},
      {"equal times: the smaller id wins", 0s, 0s, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceIdentity one(fixedID(1), noon + c.firstSeenOf1);
    DeviceIdentity two(fixedID(2), noon + c.firstSeenOf2);
    one.macs = two.macs = {{universal(1), MACRole::nic}};
    IdentitySnapshot snapshot;
    snapshot.identities = c.listTwoFirst ? std::vector{two, one} : std::vector{one, two};

    IdentityTable table;
    table.restore(snapshot);
    const DeviceID winner = fixedID(c.winner);
    const DeviceID loser = fixedID(c.winner == 1 ? 2 : 1);
    EXPECT_EQ(roleOf(*table.device(winner), universal(1)), MACRole::nic);
    // The loser keeps its binding for the address and is merely demoted. Dropping it would lose
    // the record that the device used that address.
    EXPECT_EQ(roleOf(*table.device(loser), universal(1)), MACRole::ephemeral);
    EXPECT_EQ(IdentityTableTesting::maps(table).byMAC.at(universal(1)), winner);
    EXPECT_EQ(table.device(loser)->revision, 0U);  // restoring never counts a change
  }
}

// Roles are settled in list order. The local address is not universal, so it is demoted; the first
// universal(1) takes the index entry, and its repeat is demoted even though that entry belongs to
// the same identity. A shared gateway is passed over and never indexed, which leaves one entry in
// byMAC.
TEST(IdentityRestore, NICBindingsThatCannotBeIndexedBecomeEphemeral) {
  DeviceIdentity identity(fixedID(1), noon);
  identity.macs = {{local(1), MACRole::nic},
                   {universal(1), MACRole::nic},
                   {universal(1), MACRole::nic},
                   {universal(2), MACRole::sharedGateway}};
  IdentityTable table;
  table.restore({1, {identity}, {}, {}});
  EXPECT_EQ(table.device(identity.id)->macs, (std::vector<MACBinding>{{local(1), MACRole::ephemeral},
                                                                      {universal(1), MACRole::nic},
                                                                      {universal(1), MACRole::ephemeral},
                                                                      {universal(2), MACRole::sharedGateway}}));
  const auto maps = IdentityTableTesting::maps(table);
  EXPECT_EQ(maps.byMAC.size(), 1U);
  EXPECT_EQ(maps.byMAC.at(universal(1)), identity.id);
}

TEST(IdentityRestore, ATokenStaysOnlyWithTheIdentitySeenFirst) {
  DeviceIdentity later(fixedID(1), noon + 1s);
  // The shared token stands first so that dropping it forces the surviving one to move from
  // position 1 to 0. This identity also has the smaller id, so the time of first sight must be
  // what decides.
  later.tokens = {token("shared"), token("own")};
  DeviceIdentity earlier(fixedID(2), noon);
  // The repeated token stays at both positions: at the second, the index already names this same
  // identity, which is not a conflict. A repeated NIC address, by contrast, is demoted.
  earlier.tokens = {token("twice"), token("shared"), token("twice")};
  IdentityTable table;
  table.restore({1, {later, earlier}, {}, {}});
  EXPECT_EQ(table.device(later.id)->tokens, std::vector{token("own")});
  EXPECT_EQ(table.device(earlier.id)->tokens, earlier.tokens);  // only earlier identities' tokens count
  const auto maps = IdentityTableTesting::maps(table);
  EXPECT_EQ(maps.byToken.at(token("shared")), earlier.id);
  EXPECT_EQ(maps.byToken.at(token("own")), later.id);
}

TEST(IdentityRestore, OfTwoEntriesWithOneIdTheFirstInRestoreOrderSurvives) {
  DeviceIdentity later(fixedID(1), noon + 1s);
  later.kind = DeviceKind::plc;
  // Gives the entry that will lose an address of its own, so that indexing it before noticing the
  // duplicate id would leave a visible trace in byMAC.
  later.macs = {{universal(1), MACRole::nic}};
  DeviceIdentity earlier(fixedID(1), noon);
  earlier.kind = DeviceKind::hmi;
  IdentityTable table;
  table.restore({1, {later, earlier}, {}, {}});
  EXPECT_EQ(table.count(), 1U);
  EXPECT_EQ(table.device(fixedID(1)), earlier);
  // Nothing of the dropped entry is indexed.
  EXPECT_TRUE(IdentityTableTesting::maps(table).byMAC.empty());

  // With equal times as well, the snapshot's own order decides.
  later.firstSeen = noon;
  // Time and id now tie, and the stable sort keeps the list order, so the first entry wins.
  // Restoring into the same table also shows that the earlier contents are replaced, not merged
  // with.
  table.restore({1, {later, earlier}, {}, {}});
  EXPECT_EQ(table.device(fixedID(1)), later);
}

TEST(IdentityRestore, KeepsOnlyRedirectsThatLeadToALiveIdentity) {
  const DeviceID live = fixedID(1);
  struct Case {
    const char* name;
    std::vector<IdentitySnapshot::Redirect> redirects;
    // Listed by ascending "from", to match the sort applied to the result below.
    std::vector<IdentitySnapshot::Redirect> kept;
  };
  // A redirect survives if following it to the end reaches a stored identity. With 3 to 2 and 2 to
  // 1 both stay, each with its original target rather than a shortened one; with 2 to 9 both go,
  // since 9 does not exist. A redirect from a live id is skipped, and a cycle must end in removal,
  // not an endless walk.
  const std::vector<Case> cases = {
      {"one step", {{fixedID(2), live}}, {{fixedID(2), live}}},
      {"two steps", {{fixedID(3), fixedID(2)}, {fixedID(2), live}}, {{fixedID(2), live}, {fixedID(3), fixedID(2)}}},
      {"from a live identity", {{live, fixedID(2)}}, {}},
      {"to nowhere", {{fixedID(2), fixedID(9)}}, {}},
      {"chain ending nowhere", {{fixedID(3), fixedID(2)}, {fixedID(2), fixedID(9)}}, {}},
      {"cycle", {{fixedID(2), fixedID(3)}, {fixedID(3), fixedID(2)}}, {}},
      {"a later entry replaces an earlier one", {{fixedID(2), fixedID(9)}, {fixedID(2), live}}, {{fixedID(2), live}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdentityTable table;
    table.restore({1, {DeviceIdentity(live, noon)}, c.redirects, {}});
    auto redirects = table.snapshot().redirects;
    // The table promises no order for redirects, so they are sorted before comparing.
    std::sort(redirects.begin(), redirects.end(), [](const auto& a, const auto& b) { return a.from < b.from; });
    EXPECT_EQ(redirects, c.kept);
    for (const auto& redirect : c.kept) EXPECT_EQ(table.device(redirect.from)->id, live);
  }
}

TEST(IdentityRestore, IPKeysFollowRedirectsAndThoseLeadingNowhereAreDropped) {
  const DeviceID live = fixedID(1);
  const DeviceID merged = fixedID(2);
  IdentityTable table;
  // Key 1 names the merged id and is stored under the live one; key 2 names an unknown id and is
  // dropped; key 3 is listed twice, and both entries lead to the live identity. That leaves two
  // keys. It depends on redirects being restored before IP keys.
  table.restore({1,
                 {DeviceIdentity(live, noon)},
                 {{merged, live}},
                 {{ipv4(1), merged}, {ipv4(2), fixedID(9)}, {ipv4(3), live}, {ipv4(3), merged}}});
  const auto byIP = IdentityTableTesting::maps(table).byIP;
  EXPECT_EQ(byIP.size(), 2U);
  EXPECT_EQ(byIP.at(ipv4(1)), live);
  EXPECT_EQ(byIP.at(ipv4(3)), live);
  EXPECT_FALSE(byIP.contains(ipv4(2)));
}

TEST(IdentityRestore, IgnoresTheVersionAndTakesEveryOtherFieldAsRead) {
  DeviceIdentity identity(fixedID(1), noon);
  identity.revision = 41;
  identity.trust = TrustState::quarantined;
  identity.macs.push_back({universal(1), MACRole::nic});
  // Four more ephemeral addresses than maxEphemeralMACs. The equality check below shows that
  // restoring does not trim the list to that limit.
  for (std::uint64_t n = 0; n < IdentityTable::maxEphemeralMACs + 4; ++n) {
    identity.macs.push_back({local(n), MACRole::ephemeral});
  }
  IdentityTable one;
  one.restore({1, {identity}, {}, {}});
  IdentityTable seven;
  seven.restore({7, {identity}, {}, {}});
  EXPECT_EQ(seven.device(identity.id), identity);
  EXPECT_TRUE(IdentityTableTesting::maps(seven) == IdentityTableTesting::maps(one));
}

TEST(IdentityRestore, AnEmptySnapshotEmptiesTheTable) {
  IdentityTable table;
  // This identity brings a MAC, an IP key and a token, and the merge adds a redirect, so each kind
  // of map has something that the empty snapshot must clear.
  const DeviceID a = table.resolve(universal(1), ipv4(1), token("A"), noon);
  const DeviceID b = table.resolve(universal(2), nullopt, nullopt, noon);
  ASSERT_TRUE(table.merge(a, b));
  table.restore({});
  EXPECT_TRUE(IdentityTableTesting::maps(table) == IdentityTableTesting::maps(IdentityTable()));
}

// The snapshot with its redirects and IP keys in one fixed order.
IdentitySnapshot sortedLists(IdentitySnapshot snapshot) {
  // Identities are left alone because a snapshot already lists them by id; the other two lists
  // come in map order, which can differ between two tables with equal contents.
  std::sort(snapshot.redirects.begin(), snapshot.redirects.end(),
            [](const auto& a, const auto& b) { return std::tie(a.from, a.to) < std::tie(b.from, b.to); });
  // Keys are unique in a snapshot, and their text orders them.
  const auto text = [](const IPKey& key) { return base::writeJSON(toJSON(key)); };
  std::sort(snapshot.ipBindings.begin(), snapshot.ipBindings.end(),
            [&](const auto& a, const auto& b) { return text(a.key) < text(b.key); });
  return snapshot;
}

// A table that has been through resolution and every kind of curation, with
// times that are not whole seconds.
void populate(IdentityTable& table) {
  // The fractions matter to the load test: noon plus 250 ms must come back as noon, and
  // 11:00:00.900 as 11:00:00.
  const DeviceID a = table.resolve(universal(1), ipv4(1), token("A"), noon + 250ms);
  const DeviceID b = table.resolve(universal(2), ipv4(2), nullopt, noon - 1h + 900ms);
  table.resolve(local(1), ipv4(2), nullopt, noon + 1500ms);
  table.resolve(nullopt, IPKey{SegmentID{3}, IPAddress::v6({0x20010DB800000000, 1})}, token("C"), noon);
  table.setKind(b, DeviceKind::hmi);
  ASSERT_TRUE(table.merge(a, b));
  const DeviceID d = table.resolve(universal(4), nullopt, nullopt, noon);
  table.setTrust(d, TrustState::approved);
  // The merge gave b the address universal(1), which is what makes it possible to split it off
  // again. A failed ASSERT leaves this function alone, and the calling test goes on with a partly
  // filled table.
  ASSERT_TRUE(table.split(b, universal(1), noon + 10ms));
}

TEST(IdentityPersistence, LoadGivesBackThePersistedTableWithDatesInWholeSeconds) {
  TempFolder folder{"vek-identity"};
  const fs::path file = folder.path() / "identities.json";
  IdentityTable table;
  populate(table);
  ASSERT_TRUE(table.persist(file));

  auto loaded = IdentityTable::load(file);
  ASSERT_TRUE(loaded) << loaded.error().description;
  auto expected = IdentityTableTesting::maps(table);
  // The table in memory keeps its fractions while the file holds whole seconds, so the expected
  // copy is floored before comparing; the table itself is not changed by persisting.
  for (auto& [id, identity] : expected.byID) {
    identity.firstSeen = std::chrono::floor<std::chrono::seconds>(identity.firstSeen);
    identity.lastSeen = std::chrono::floor<std::chrono::seconds>(identity.lastSeen);
  }
  // Indexes included: the address and token indexes are rebuilt from the bindings.
  EXPECT_TRUE(IdentityTableTesting::maps(**loaded) == expected);

  // The same content is written byte for byte the same, up to the order of the
  // two unsorted lists.
  const fs::path again = folder.path() / "again.json";
  ASSERT_TRUE((*loaded)->persist(again));
  const std::string first = contents(file);
  const std::string second = contents(again);
  // "identities" comes before "ipBindings" in the text, so this prefix holds the identities alone.
  // They are sorted by id and can be compared directly, while the remaining lists need equal
  // length and a sorted comparison.
  const auto identitiesPart = [](const std::string& text) { return text.substr(0, text.find("\"ipBindings\"")); };
  EXPECT_EQ(identitiesPart(first), identitiesPart(second));
  EXPECT_EQ(first.size(), second.size());
  EXPECT_EQ(sortedLists(*parseSnapshotFile(first)), sortedLists(*parseSnapshotFile(second)));
}

TEST(IdentityPersistence, WritesTheFileByteForByte) {
  DeviceIdentity identity(fixedID(1), noon + 999ms);
  identity.lastSeen = noon + 1h;
  identity.kind = DeviceKind::plc;
  identity.macs = {{universal(1), MACRole::nic}};
  identity.tokens = {HardwareToken{{0xFB, 0xFF, 0xBF}}};  // Base64 "+/+/"
  identity.revision = 3;
  IdentityTable table;
  // One entry in each list, since the order of redirects and IP keys is not fixed and two of
  // either could make the text vary. Restoring, unlike resolving, allows the ids to be chosen.
  table.restore({1, {identity}, {{fixedID(2), fixedID(1)}}, {{ipv4(5), fixedID(1)}}});

  TempFolder folder{"vek-identity"};
  ASSERT_TRUE(table.persist(folder.path() / "identities.json"));
  EXPECT_EQ(contents(folder.path() / "identities.json"),
            R"({"identities":[{"firstSeen":"2024-05-01T12:00:00Z",)"
            R"("id":{"raw":"00000000-0000-4000-8000-000000000001"},"kind":1,"lastSeen":"2024-05-01T13:00:00Z",)"
            R"("macs":[{"mac":{"raw":112390569985},"role":0}],"revision":3,"tokens":[{"digest":"+\/+\/"}],"trust":0}],)"
            R"("ipBindings":[{"id":{"raw":"00000000-0000-4000-8000-000000000001"},)"
            R"("key":{"addr":{"v4":{"_0":167772165}},"segment":{"raw":0}}}],)"
            R"("redirects":[{"from":{"raw":"00000000-0000-4000-8000-000000000002"},)"
            R"("to":{"raw":"00000000-0000-4000-8000-000000000001"}}],"version":1})");
}

TEST(IdentityPersistence, ReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  TempFolder folder{"vek-identity"};
  const fs::path file = folder.path() / "identities.json";
  writeFile(file, "old content");
  IdentityTable table;
  populate(table);
  ASSERT_TRUE(table.persist(file));
  // Comparing the exact text is possible here, unordered lists included, because both texts come
  // from the same unchanged table and walk its maps in the same order.
  EXPECT_EQ(contents(file), snapshotFileText(table.snapshot()));
  EXPECT_EQ(folder.names(), std::vector<std::string>{"identities.json"});
}

TEST(IdentityPersistence, AFailedWriteIsAnErrorAndLeavesTheFolderAsItWas) {
  TempFolder folder{"vek-identity"};
  fs::create_directory(folder.path() / "taken");
  writeFile(folder.path() / "taken" / "inside", "kept");
  IdentityTable table;
  populate(table);
  const auto before = IdentityTableTesting::maps(table);

  // The parent folder is not created on demand; its absence is an error whose description carries
  // the path.
  const auto missingFolder = table.persist(folder.path() / "absent" / "identities.json");
  ASSERT_FALSE(missingFolder);
  EXPECT_EQ(missingFolder.error().kind, IdentityFileError::Kind::fileSystem);
  EXPECT_NE(missingFolder.error().description.find("absent"), std::string::npos) << missingFolder.error().description;

  // A rename cannot replace a folder that has something in it.
  const auto overFolder = table.persist(folder.path() / "taken");
  ASSERT_FALSE(overFolder);
  EXPECT_EQ(overFolder.error().kind, IdentityFileError::Kind::fileSystem);
  // The write can fail after a temporary file has been made, so the listing checks that none is
  // left beside the folder.
  EXPECT_EQ(folder.names(), std::vector<std::string>{"taken"});
  EXPECT_EQ(contents(folder.path() / "taken" / "inside"), "kept");
  EXPECT_TRUE(IdentityTableTesting::maps(table) == before);
}

TEST(IdentityPersistence, LoadFailuresAreValues) {
  TempFolder folder{"vek-identity"};
  IdentityTable table;
  populate(table);
  const std::string valid = snapshotFileText(table.snapshot());
  // Changes the first occurrence alone. If the text is not found, the failure is recorded here,
  // which separates an outdated test from a loader that accepts bad input.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = valid;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    IdentityFileError::Kind kind;
    std::string mentions;
  };
  // An absent file is a file system error, while an empty one is read and then fails to decode.
  // Renaming "version" covers both an unknown member, which is ignored, and the missing one, which
  // is not. The bad date may fall in firstSeen or lastSeen, so only their common ending is looked
  // for.
  const std::vector<Case> cases = {
      {"missing file", nullopt, IdentityFileError::Kind::fileSystem, "No such file"},
      {"empty file", "", IdentityFileError::Kind::decoding, "not valid JSON"},
      {"malformed JSON", valid.substr(0, valid.size() - 1), IdentityFileError::Kind::decoding, "not valid JSON"},
      {"missing member", replaced("\"version\":1", "\"versions\":1"), IdentityFileError::Kind::decoding, "version"},
      {"bad member", replaced("\"trust\":0", "\"trust\":3"), IdentityFileError::Kind::decoding, ".trust"},
      {"bad date", replaced(":00Z\"", ":00.000Z\""), IdentityFileError::Kind::decoding, "Seen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = folder.path() / "identities.json";
    // Clears the previous row's file, so that a row without content really finds none. Removing a
    // file that does not exist is not an error.
    fs::remove(file);
    if (c.content) writeFile(file, *c.content);
    const auto loaded = IdentityTable::load(file);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, c.kind);
    // Both kinds of failure must name the file, so the message is useful without knowing what the
    // caller tried to load.
    EXPECT_NE(loaded.error().description.find(file.string()), std::string::npos) << loaded.error().description;
    EXPECT_NE(loaded.error().description.find(c.mentions), std::string::npos) << loaded.error().description;
  }
}

}  // namespace
}  // namespace vek::ear

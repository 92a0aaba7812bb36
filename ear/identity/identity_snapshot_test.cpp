/*
 * Checks the snapshot file both ways: a sample written and read back must compare equal, and
 * damaged texts must fail with a given error kind and path. sampleSnapshot feeds both tests, as
 * the value for the round trip and as the valid document from which the member cases are derived.
 * The bad texts go through parseSnapshotFile, so each has to be refused by the plain reader before
 * the document reader can name its error.
 */
#include "ear/identity/identity_snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ear/identity/identity_table_testing.h"

namespace vek::ear {
namespace {

using namespace identity_testing;
using base::JSON;
using base::JSONErrorKind;

// The values sit at edges: -3 needs a sign, 0xFFFFFFFF fills 32 bits, and the high half
// 0xFE80000000000000 lies above the signed 64-bit maximum. Ids 3, 4 and 9 belong to no listed
// identity, as reading does not check ids against the list.
IdentitySnapshot sampleSnapshot() {
  DeviceIdentity first(fixedID(1), noon);
  first.macs = {{universal(1), MACRole::nic}, {local(1), MACRole::ephemeral}};
  first.tokens = {token("A"), token("B")};
  first.kind = DeviceKind::ied;
  first.trust = TrustState::approved;
  first.revision = 0xFFFFFFFF;
  DeviceIdentity second(fixedID(2), noon - 24h);
  return IdentitySnapshot{
      -3,
      {first, second},
      {{fixedID(3), fixedID(1)}, {fixedID(4), fixedID(3)}},
      {{ipv4(1), fixedID(1)}, {IPKey{SegmentID{7}, IPAddress::v6({0xFE80000000000000, 1})}, fixedID(9)}},
  };
}

TEST(IdentitySnapshotFile, ReadsBackWhatItWrote) {
  const IdentitySnapshot snapshot = sampleSnapshot();
  const auto back = parseSnapshotFile(snapshotFileText(snapshot));
  ASSERT_TRUE(back) << back.error().description << " at " << back.error().path;
  EXPECT_EQ(*back, snapshot);
}

TEST(IdentitySnapshotFile, RefusesWhatIsNotASnapshotAndSaysWhere) {
  const JSON valid = toJSON(sampleSnapshot());
  struct Case {
    const char* name;
    std::string text;
    JSONErrorKind kind;
    std::string path;
  };
  std::vector<Case> cases = {
      {"not JSON", "{\"version\":1,", JSONErrorKind::dataCorrupted, ""},
      {"an array", "[]", JSONErrorKind::typeMismatch, ""},
  };
  // A missing member is reported at the object that lacks it, so the expected path is empty rather
  // than the member's name.
  for (const char* member : {"identities", "ipBindings", "redirects", "version"}) {
    JSON document = valid;
    document.erase(member);
    cases.push_back({member, base::writeJSON(document), JSONErrorKind::keyNotFound, ""});
  }
  const auto edited = [&](const char* name, const std::string& pointer, JSON value, JSONErrorKind kind,
                          std::string path) {
    // Each edit starts from a fresh copy of the valid document, so one case's damage does not
    // carry into the next.
    JSON document = valid;
    document[JSON::json_pointer(pointer)] = std::move(value);
    cases.push_back({name, base::writeJSON(document), kind, std::move(path)});
  };
  edited("fraction of a version", "/version", 1.5, JSONErrorKind::dataCorrupted, "version");
  edited("version as text", "/version", "1", JSONErrorKind::typeMismatch, "version");
  edited("date with a fraction", "/identities/0/firstSeen", "2024-05-01T12:00:00.5Z", JSONErrorKind::dataCorrupted,
         "identities[0].firstSeen");
  edited("date with an offset", "/identities/1/lastSeen", "2024-05-01T12:00:00+00:00", JSONErrorKind::dataCorrupted,
         "identities[1].lastSeen");
  edited("unknown role", "/identities/0/macs/1/role", 3, JSONErrorKind::dataCorrupted, "identities[0].macs[1].role");
  // Binding 0 already holds a v4 address, so the pointer adds v6 beside it and leaves two members
  // where one is allowed.
  edited("address of both kinds", "/ipBindings/0/key/addr/v6", JSON{{"_0", {{"hi", 0}, {"lo", 1}}}},
         JSONErrorKind::typeMismatch, "ipBindings[0].key.addr");
  edited("redirect to no UUID", "/redirects/1/to/raw", "not-a-uuid", JSONErrorKind::dataCorrupted,
         "redirects[1].to.raw");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = parseSnapshotFile(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, c.kind) << read.error().description;
    EXPECT_EQ(read.error().path, c.path);
  }
}

}  // namespace
}  // namespace vek::ear

/*
 * Holds the direct text code for identity snapshots to the route through a JSON document, which
 * serves as the reference. Writing is compared byte for byte with `writeJSON(toJSON(...))`.
 * Reading is checked in two layers: the plain reader gives either the reference's snapshot or
 * nothing, and the file parser must match the reference in value or in error. One edge snapshot
 * feeds both tests, and the second edits its JSON to make many of its cases.
 */
#include "ear/identity/identity_snapshot_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "ear/identity/identity_table_testing.h"

namespace vek::ear {
namespace {

using namespace identity_testing;
using base::JSON;

// A snapshot with every kind of value at its edges: both address kinds with
// halves above 2^63, digests whose Base64 holds "/", empty and long lists,
// times with fractions and before 1970, the widest integers of each field.
IdentitySnapshot edgeSnapshot() {
  DeviceIdentity full(fixedID(1), noon + 500ms);
  full.macs = {{universal(1), MACRole::nic}, {local(2), MACRole::ephemeral}, {MAC(MAC::mask), MACRole::sharedGateway}};
  // The first digest is chosen for its Base64: FF FF FF gives `////` and FB EF gives `++8=`,
  // padding included. The last token has a digest of no bytes.
  full.tokens = {HardwareToken{{0xFF, 0xFF, 0xFF, 0xFB, 0xEF}}, token("A"), HardwareToken{}};
  full.kind = DeviceKind::ephemeralClient;
  full.trust = TrustState::quarantined;
  full.revision = std::numeric_limits<std::uint32_t>::max();
  full.lastSeen = noon + 24h;
  // This lies 86,399.25 s before the epoch, 0.75 s into 31 December 1969. Rounding toward zero
  // gives second 1 of that day and rounding down second 0, so a writer that rounds unlike the
  // reference shows here.
  DeviceIdentity bare(fixedID(2), Time(std::chrono::seconds(-86399)) - 250ms);
  // The redirects form a chain, 4 to 3 to 1, and the last IP key names id 9, which no identity
  // here has. The text must carry such entries as they are; dropping what leads nowhere is the
  // work of `restore`.
  return IdentitySnapshot{
      std::numeric_limits<std::int64_t>::min(),
      {full, bare},
      {{fixedID(3), fixedID(1)}, {fixedID(4), fixedID(3)}},
      {{ipv4(1), fixedID(1)},
       {IPKey{SegmentID{65535}, IPAddress::v4(0xFFFFFFFF)}, fixedID(2)},
       {IPKey{SegmentID{7}, IPAddress::v6({0xFE80000000000000, 0xFFFFFFFFFFFFFFFF})}, fixedID(9)}},
  };
}

// What the document reader makes of `text`: the reference every faster reading
// must agree with.
base::Expected<IdentitySnapshot, base::JSONError> documentReading(const std::string& text) {
  // Text that is no JSON and JSON that is no snapshot both come back as the same error type, so a
  // test can compare errors directly.
  const auto document = base::parseJSON(text);
  if (!document) return base::Unexpected(document.error());
  return readIdentitySnapshot(*document);
}

TEST(SnapshotText, IsByteForByteWhatTheDocumentWriterWrites) {
  const std::vector<IdentitySnapshot> snapshots = {
      edgeSnapshot(),
      IdentitySnapshot{},
      IdentitySnapshot{7, {DeviceIdentity(fixedID(5), noon)}, {}, {}},
      IdentitySnapshot{std::numeric_limits<std::int64_t>::max(), {}, {{fixedID(1), fixedID(2)}}, {}},
  };
  for (const auto& snapshot : snapshots) {
    const std::string expected = base::writeJSON(toJSON(snapshot));
    SCOPED_TRACE(expected);
    EXPECT_EQ(writeSnapshotText(snapshot), expected);
    EXPECT_EQ(snapshotFileText(snapshot), expected);
  }
  // The comparisons above would still pass if both writers stopped escaping `/`, so this pins the
  // form itself.
  EXPECT_NE(writeSnapshotText(edgeSnapshot()).find(R"("\/\/\/\/++8=")"), std::string::npos)
      << "an escaped Base64 digest";
}

TEST(SnapshotText, ReadsThePlainFormAsTheDocumentReaderDoesAndLeavesTheRestToIt) {
  const std::string written = writeSnapshotText(edgeSnapshot());
  const JSON document = *base::parseJSON(written);
  // `document` edited at a JSON pointer, written compactly.
  const auto edited = [&](const std::string& pointer, JSON value) {
    // Each edit works on its own copy, so no case sees another's change. Assigning through a
    // pointer to an absent member, such as `/identities/0/note`, adds it.
    JSON copy = document;
    copy[JSON::json_pointer(pointer)] = std::move(value);
    return base::writeJSON(copy);
  };
  const auto without = [&](const std::string& pointer, const std::string& member) {
    JSON copy = document;
    // The empty pointer names the whole document, which is how `redirects` is taken from the top
    // level.
    copy[JSON::json_pointer(pointer)].erase(member);
    return base::writeJSON(copy);
  };
  const std::string id = R"({"raw":"00000000-0000-4000-8000-000000000001"})";
  // The pointers rely on the order in `edgeSnapshot`: identity 0 has the addresses and tokens,
  // identity 1 is the bare one, and IP binding 0 is an IPv4 key, so adding `v6` there makes an
  // address of both kinds.
  const struct Case {
    std::string name;
    std::string text;
    bool plain;  // read here rather than left to the document reader
  } cases[] = {
      {"as written", written, true},
      {"white space between all tokens", document.dump(2), true},
      {"members in another order", R"({"version":1,"redirects":[],"ipBindings":[],"identities":[]})", true},
      {"a version of -0", R"({"identities":[],"ipBindings":[],"redirects":[],"version":-0})", true},
      {"an IPv6 key with its halves swapped round",
       R"({"identities":[],"ipBindings":[{"key":{"segment":{"raw":1},"addr":{"v6":{"_0":{"lo":1,"hi":2}}}},"id":)" +
           id + R"(}],"redirects":[],"version":1})",
       true},
      {"an unknown member", edited("/identities/0/note", "kept"), false},
      {"a member named twice", R"({"identities":[],"ipBindings":[],"redirects":[],"version":1,"version":2})", false},
      {"an integer in floating-point form", edited("/identities/0/kind", 6.0), false},
      {"an escape other than \\/", R"({"identities":[],"ipBindings":[],"redirects":[{"from":{"raw":"\u0030)"
                                   R"(0000000-0000-4000-8000-000000000001"},"to":)" + id + R"(}],"version":1})",
       false},
      {"a leading zero", R"({"identities":[],"ipBindings":[],"redirects":[],"version":01})", false},
      {"a negative role", edited("/identities/0/macs/0/role", -1), false},
      {"a role out of range", edited("/identities/0/macs/0/role", 3), false},
      {"a hardware address of 49 bits", edited("/identities/0/macs/0/mac/raw", MAC::mask + 1), false},
      {"a version beyond 64 bits", R"({"identities":[],"ipBindings":[],"redirects":[],"version":9223372036854775808})",
       false},
      {"a date with a fraction", edited("/identities/1/firstSeen", "2024-05-01T12:00:00.5Z"), false},
      {"a digest that is not Base64", edited("/identities/0/tokens/0/digest", "///"), false},
      {"an address of both kinds", edited("/ipBindings/0/key/addr/v6", JSON{{"_0", {{"hi", 0}, {"lo", 1}}}}), false},
      {"an address with a further member", edited("/ipBindings/0/key/addr/note", 1), false},
      {"a missing member", without("/identities/0", "trust"), false},
      {"a missing top-level member", without("", "redirects"), false},
      {"text after the object", written + " x", false},
      {"a list that is not closed", written.substr(0, written.size() / 2), false},
      {"an array at the top", "[" + written + "]", false},
      {"a text with a control character", edited("/identities/0/firstSeen", "2024-05-01\t12:00:00Z"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plain = readPlainSnapshotText(c.text);
    const auto reference = documentReading(c.text);
    // False means only that the plain reader must decline the text; whether it is an error is for
    // the reference to say.
    EXPECT_EQ(plain.has_value(), c.plain);
    if (plain) {
      ASSERT_TRUE(reference) << reference.error().description;
      EXPECT_EQ(*plain, *reference);
    }
    // Whichever way it goes, the file reads as the document reader reads it.
    const auto read = parseSnapshotFile(c.text);
    // Values or errors can be compared only when both sides went the same way, so a mismatch ends
    // the whole test and later cases do not run.
    ASSERT_EQ(read.has_value(), reference.has_value());
    if (read) {
      EXPECT_EQ(*read, *reference);
    } else {
      EXPECT_EQ(read.error(), reference.error());
    }
  }
}

}  // namespace
}  // namespace vek::ear

/*
 * Pins down the JSON form of the identity types from both sides: the exact text that toJSON and
 * writeJSON produce, and what the readers accept or turn down. Round trips go through throughText,
 * which writes a value, parses the text and reads it back for expectRoundTrip to compare. Refusals
 * start from hand-written documents instead: failureOf reduces a reader to a Check, and
 * expectRefusals compares the kind and path of the error it gives. The fixed noon and sampleID
 * appear literally in the expected texts, so changing either means changing those texts too.
 */
#include "ear/identity/identity_json.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vek::ear {
namespace {

using base::JSON;
using base::JSONError;
using base::JSONErrorKind;
using namespace std::chrono_literals;

// A whole second, so it survives being written; tests that need a fraction add one. In seconds
// since 1970 it is 1714564800, the number used further down as a date of the wrong JSON type.
const auto noon = std::chrono::sys_days{std::chrono::year(2024) / 5 / 1} + 12h;
const DeviceID sampleID(*base::parseUUID("6BA7B810-9DAD-41D1-80B4-00C04FD430C8"));

// The parentheses choose the vector's count-and-value constructor, so tokenOf(5, 0xFB) holds five
// bytes of 0xFB. Braces would ask for a list of two bytes.
HardwareToken tokenOf(std::size_t size, std::uint8_t fill) { return HardwareToken{std::vector<std::uint8_t>(size, fill)}; }

// Each field set here differs from what the constructor leaves (trust 0, kind 0, empty lists,
// revision 0, lastSeen equal to firstSeen), so a reader that skipped one would give back an
// unequal identity.
DeviceIdentity sampleIdentity() {
  DeviceIdentity identity(sampleID, noon);
  identity.trust = TrustState::quarantined;
  identity.kind = DeviceKind::plc;
  identity.macs = {{MAC(0x001A2B3C4D5E), MACRole::nic}, {MAC(0x020000000001), MACRole::ephemeral}};
  identity.tokens = {HardwareToken{{0xFB, 0xFF, 0xBF}}};  // "+/+/": a slash to escape
  identity.lastSeen = noon + 30min;
  identity.revision = 7;
  return identity;
}

// Reading the one element of a written array: scalars such as the enumerations
// cannot stand at a document's top level.
template <typename T, typename Read>
base::Expected<T, JSONError> throughText(const T& value, Read read) {
  const std::string text = base::writeJSON(JSON::array({toJSON(value)}));
  SCOPED_TRACE(text);
  const auto document = base::parseJSON(text);
  // A parse failure is passed on as the same error type a reader gives, so the caller reports both
  // in one way.
  if (!document) return base::Unexpected(document.error());
  return read(document->at(0));
}

template <typename T, typename Read>
void expectRoundTrip(const T& value, Read read) {
  const auto back = throughText(value, read);
  // ASSERT leaves this helper, not the calling test, so one type that fails to read does not hide
  // the results of those after it. It has to precede the next line, which dereferences the result.
  ASSERT_TRUE(back) << back.error().description << " at " << back.error().path;
  EXPECT_TRUE(*back == value) << base::writeJSON(toJSON(value));
}

// Texts are compared rather than parsed values, because parsing would hide what is fixed here:
// members in alphabetical order, the slash escaped with a backslash, upper-case UUIDs, and empty
// lists written out instead of omitted.
TEST(IdentityJSON, WritesTheStoredFormsByteForByte) {
  const std::vector<std::pair<JSON, std::string>> cases = {
      {toJSON(IPKey{SegmentID{0}, IPAddress::v4(3232235777)}), R"({"addr":{"v4":{"_0":3232235777}},"segment":{"raw":0}})"},
      {toJSON(MACBinding{MAC(0x001A2B3C4D5E), MACRole::nic}), R"({"mac":{"raw":112394521950},"role":0})"},
      {toJSON(IPKey{SegmentID{65535}, IPAddress::v6({0xFFFF'FFFF'FFFF'FFFF, 1})}),
       R"({"addr":{"v6":{"_0":{"hi":18446744073709551615,"lo":1}}},"segment":{"raw":65535}})"},
      {toJSON(sampleIdentity()),
       R"({"firstSeen":"2024-05-01T12:00:00Z","id":{"raw":"6BA7B810-9DAD-41D1-80B4-00C04FD430C8"},"kind":1,)"
       R"("lastSeen":"2024-05-01T12:30:00Z",)"
       R"("macs":[{"mac":{"raw":112394521950},"role":0},{"mac":{"raw":2199023255553},"role":1}],)"
       R"("revision":7,"tokens":[{"digest":"+\/+\/"}],"trust":2})"},
      {toJSON(DeviceIdentity(sampleID, noon)),
       R"({"firstSeen":"2024-05-01T12:00:00Z","id":{"raw":"6BA7B810-9DAD-41D1-80B4-00C04FD430C8"},"kind":0,)"
       R"("lastSeen":"2024-05-01T12:00:00Z","macs":[],"revision":0,"tokens":[],"trust":0})"},
      // The raw value of each enumeration case is its position.
      {JSON::array({toJSON(TrustState::learned), toJSON(TrustState::approved), toJSON(TrustState::quarantined)}),
       "[0,1,2]"},
      {JSON::array({toJSON(DeviceKind::unknown), toJSON(DeviceKind::plc), toJSON(DeviceKind::rtu), toJSON(DeviceKind::ied),
                    toJSON(DeviceKind::hmi), toJSON(DeviceKind::itHost), toJSON(DeviceKind::ephemeralClient)}),
       "[0,1,2,3,4,5,6]"},
      {JSON::array({toJSON(MACRole::nic), toJSON(MACRole::ephemeral), toJSON(MACRole::sharedGateway)}), "[0,1,2]"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base::writeJSON(value), text);
  }
}

TEST(IdentityJSON, EveryTypeReadsBackWhatWasWritten) {
  expectRoundTrip(MAC(0), readMAC);
  expectRoundTrip(MAC(MAC::mask), readMAC);
  // Both halves have their top bit set, and the low one is 2^63 + 1, which needs all 64 bits.
  // Passing through a signed integer or a double on the way would change it.
  expectRoundTrip(IPv6Address{0xFFFF'FFFF'FFFF'FFFF, 0x8000'0000'0000'0001}, readIPv6Address);
  expectRoundTrip(IPAddress::v4(0xFFFF'FFFF), readIPAddress);
  // This is the IPv4-mapped form of an IPv6 address. It has to come back as the v6 case and not be
  // simplified to v4, or the two would stop being distinct keys.
  expectRoundTrip(IPAddress::v6({0, 0x0000'FFFF'C000'0201}), readIPAddress);
  expectRoundTrip(SegmentID{65535}, readSegmentID);
  expectRoundTrip(IPKey{SegmentID{3}, IPAddress::v6({0x2001'0DB8'0000'0000, 1})}, readIPKey);
  expectRoundTrip(DeviceID(), readDeviceID);
  for (const auto trust : {TrustState::learned, TrustState::approved, TrustState::quarantined}) {
    expectRoundTrip(trust, readTrustState);
  }
  for (const auto kind : {DeviceKind::unknown, DeviceKind::itHost, DeviceKind::ephemeralClient}) {
    expectRoundTrip(kind, readDeviceKind);
  }
  for (const auto role : {MACRole::nic, MACRole::ephemeral, MACRole::sharedGateway}) {
    expectRoundTrip(role, readMACRole);
  }
  expectRoundTrip(*HardwareToken::make("Vendor", "X1", "AB12"), readHardwareToken);
  // The lengths exercise Base64 padding: no bytes give an empty text, and five bytes give eight
  // characters ending in one equals sign. The three-byte token in sampleIdentity needs no padding.
  expectRoundTrip(tokenOf(0, 0), readHardwareToken);
  expectRoundTrip(tokenOf(5, 0xFB), readHardwareToken);
  expectRoundTrip(MACBinding{MAC(0x3333FF000001), MACRole::sharedGateway}, readMACBinding);
  expectRoundTrip(sampleIdentity(), readDeviceIdentity);
  expectRoundTrip(DeviceIdentity(noon), readDeviceIdentity);
}

TEST(IdentityJSON, IdentityDatesKeepOnlyWholeSeconds) {
  DeviceIdentity written = sampleIdentity();
  written.firstSeen = noon + 750ms;
  // One nanosecond short of the next second: rounding to the nearest would give 13:00:01, while
  // the expected result is 13:00:00. Fractions are cut off, not rounded.
  written.lastSeen = noon + 1h + 999'999'999ns;
  // Copied from the written identity and then changed in the two dates alone, so the final
  // comparison also proves that the other fields came through untouched.
  DeviceIdentity expected = written;
  expected.firstSeen = noon;
  expected.lastSeen = noon + 1h;
  const auto back = throughText(written, readDeviceIdentity);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == expected);
}

TEST(IdentityJSON, ReadsTheDocumentedExamplesAndIgnoresUnlistedMembers) {
  const auto key = readIPKey(base::parseJSON(R"({"addr":{"v4":{"_0":3232235777}},"segment":{"raw":0}})").value());
  ASSERT_TRUE(key);
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(*key, (IPKey{SegmentID{0}, IPAddress::v4(3232235777)}));

  // The unlisted "zone" stands beside "v6", yet the address still reads: the rule of exactly one
  // case counts the known cases, not the members of the object.
  const auto loopback = readIPAddress(base::parseJSON(R"({"v6":{"_0":{"hi":0,"lo":1}},"zone":"en0"})").value());
  ASSERT_TRUE(loopback);
  EXPECT_EQ(*loopback, IPAddress::v6({0, 1}));

  JSON identity = toJSON(sampleIdentity());
  identity["note"] = "kept by a newer writer";
  // An extra member inside a nested binding, since tolerance at the top level alone would not show
  // that the element readers ignore unknown members too.
  identity["macs"][0]["seen"] = 3;
  identity["id"]["raw"] = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";  // either case reads
  const auto read = readDeviceIdentity(identity);
  ASSERT_TRUE(read);
  EXPECT_TRUE(*read == sampleIdentity());
}

// The error a reader gives for a document, or none when it reads.
using Check = std::function<std::optional<JSONError>(const JSON&)>;

// Readers return different types, so they cannot share a table directly. Dropping the value and
// keeping the error gives them one signature. The reader is captured by copy, so the Check does
// not depend on the argument's lifetime.
template <typename Read>
Check failureOf(Read read) {
  return [read](const JSON& value) -> std::optional<JSONError> {
    const auto result = read(value);
    if (result) return std::nullopt;
    return result.error();
  };
}

struct Refusal {
  std::string name;
  Check check;
  std::string document;
  JSONErrorKind kind;
  // Where the error lies, relative to the document given to the check; empty means its root. For a
  // missing key this is the object lacking it, not the key: a v4 payload without "_0" is reported
  // at "v4".
  std::string path;
};

void expectRefusals(const std::vector<Refusal>& refusals) {
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name + ": " + r.document);
    const auto document = base::parseJSON(r.document);
    // The document must be well-formed JSON, so that the refusal under test comes from the reader
    // and not from the parser. A failure here ends the loop, and the remaining rows are not tried.
    ASSERT_TRUE(document);
    const auto error = r.check(*document);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, r.kind) << error->description;
    EXPECT_EQ(error->path, r.path) << error->description;
  }
}

// The readers divide failures this way: corrupted is the right JSON type with a value that does
// not fit, such as a MAC of -1; mismatch is the wrong type, such as true for a number; missing is
// an absent member. An address without exactly one case also counts as a mismatch.
constexpr auto corrupted = JSONErrorKind::dataCorrupted;
constexpr auto mismatch = JSONErrorKind::typeMismatch;
constexpr auto missing = JSONErrorKind::keyNotFound;

TEST(IdentityJSON, RefusesAddressesThatDoNotFit) {
  const auto mac = failureOf(readMAC);
  const auto v6 = failureOf(readIPv6Address);
  const auto ip = failureOf(readIPAddress);
  const auto segment = failureOf(readSegmentID);
  const auto key = failureOf(readIPKey);
  // The numeric limits are tested at the first value beyond them: 2^48 for a MAC, 2^64 for half an
  // IPv6 address, 2^32 for IPv4 and 65536 for a segment. Nested readers put their member in front
  // of the inner path, so a bad "raw" inside "segment" is reported at "segment.raw".
  expectRefusals({
      {"MAC without raw", mac, R"({"value":1})", missing, ""},
      {"MAC above 48 bits", mac, R"({"raw":281474976710656})", corrupted, "raw"},
      {"MAC negative", mac, R"({"raw":-1})", corrupted, "raw"},
      {"MAC fraction", mac, R"({"raw":1.5})", corrupted, "raw"},
      {"MAC as text", mac, R"({"raw":"00:1a:2b:3c:4d:5e"})", mismatch, "raw"},
      {"MAC as boolean", mac, R"({"raw":true})", mismatch, "raw"},
      {"MAC not an object", mac, R"([1])", mismatch, ""},
      {"IPv6 half above 64 bits", v6, R"({"hi":18446744073709551616,"lo":0})", corrupted, "hi"},
      {"IPv6 half negative", v6, R"({"hi":0,"lo":-1})", corrupted, "lo"},
      {"IPv6 without lo", v6, R"({"hi":0})", missing, ""},
      {"v4 above 32 bits", ip, R"({"v4":{"_0":4294967296}})", corrupted, "v4._0"},
      {"v4 without _0", ip, R"({"v4":{"0":1}})", missing, "v4"},
      {"v4 payload bare", ip, R"({"v4":3232235777})", mismatch, "v4"},
      {"v6 payload without lo", ip, R"({"v6":{"_0":{"hi":0}}})", missing, "v6._0"},
      {"segment above 16 bits", segment, R"({"raw":65536})", corrupted, "raw"},
      {"segment negative", segment, R"({"raw":-1})", corrupted, "raw"},
      {"key without segment", key, R"({"addr":{"v4":{"_0":1}}})", missing, ""},
      {"key with a bad segment", key, R"({"addr":{"v4":{"_0":1}},"segment":{"raw":true}})", mismatch, "segment.raw"},
      {"key with both cases", key, R"({"addr":{"v4":{"_0":1},"v6":{"_0":{"hi":0,"lo":1}}},"segment":{"raw":0}})",
       mismatch, "addr"},
  });
}

TEST(IdentityJSON, AnAddressCarriesExactlyOneCase) {
  // Two known cases, then three documents with none: the empty object, an unknown "v5", and "V4",
  // which shows that names are matched by exact case.
  for (const std::string text : {R"({"v4":{"_0":1},"v6":{"_0":{"hi":0,"lo":1}}})", R"({})", R"({"v5":{"_0":1}})",
                                 R"({"V4":{"_0":1}})"}) {
    SCOPED_TRACE(text);
    const auto read = readIPAddress(base::parseJSON(text).value());
    ASSERT_FALSE(read);
    // The whole error is compared, description included, so rewording the message in the reader
    // breaks this test.
    EXPECT_EQ(read.error(), (JSONError{mismatch, "Invalid number of keys found, expected one.", ""}));
  }
}

TEST(IdentityJSON, RefusesLabelsIdsAndTokensThatNameNothing) {
  const auto trust = failureOf(readTrustState);
  const auto kind = failureOf(readDeviceKind);
  const auto role = failureOf(readMACRole);
  const auto id = failureOf(readDeviceID);
  const auto token = failureOf(readHardwareToken);
  const auto binding = failureOf(readMACBinding);
  // Scalars are read as the one element of an array.
  const auto first = [](const Check& check) { return [check](const JSON& array) { return check(array.at(0)); }; };
  // 256 is tried as well as 7 because narrowing it to a byte before the range check would turn it
  // into 0, a valid kind. The UUID must have its dashes and no braces, and Base64 must be padded:
  // "Zg" is refused although "Zg==" would decode.
  expectRefusals({
      {"trust 3", first(trust), "[3]", corrupted, ""},
      {"trust -1", first(trust), "[-1]", corrupted, ""},
      {"trust as boolean", first(trust), "[true]", mismatch, ""},
      {"kind 7", first(kind), "[7]", corrupted, ""},
      {"kind 256", first(kind), "[256]", corrupted, ""},
      {"kind as text", first(kind), R"(["plc"])", mismatch, ""},
      {"role 3", first(role), "[3]", corrupted, ""},
      {"role 0.5", first(role), "[0.5]", corrupted, ""},
      {"id not a UUID", id, R"({"raw":"not-a-uuid"})", corrupted, "raw"},
      {"id in braces", id, R"({"raw":"{6BA7B810-9DAD-41D1-80B4-00C04FD430C8}"})", corrupted, "raw"},
      {"id without dashes", id, R"({"raw":"6BA7B8109DAD41D180B400C04FD430C8"})", corrupted, "raw"},
      {"id as a bare text", id, R"(["6BA7B810-9DAD-41D1-80B4-00C04FD430C8"])", mismatch, ""},
      {"id number", id, R"({"raw":1})", mismatch, "raw"},
      {"digest not Base64", token, R"({"digest":"not base64!"})", corrupted, "digest"},
      {"digest without padding", token, R"({"digest":"Zg"})", corrupted, "digest"},
      {"digest as bytes", token, R"({"digest":[1,2,3]})", mismatch, "digest"},
      {"token without digest", token, R"({"bytes":"Zg=="})", missing, ""},
      {"binding with role 3", binding, R"({"mac":{"raw":1},"role":3})", corrupted, "role"},
      {"binding without mac", binding, R"({"role":0})", missing, ""},
  });
  // 1.0 is the integer 1.
  EXPECT_EQ(failureOf(readMACRole)(JSON(1.0)), std::nullopt);
}

TEST(IdentityJSON, RefusesAnIdentityWithAnyMemberMissing) {
  const JSON complete = toJSON(sampleIdentity());
  for (const std::string member : {"firstSeen", "id", "kind", "lastSeen", "macs", "revision", "tokens", "trust"}) {
    SCOPED_TRACE(member);
    // A fresh copy for each member, so that exactly one is missing at a time. Erasing from a
    // shared document would let an earlier gap cause the later refusals.
    JSON partial = complete;
    partial.erase(member);
    const auto read = readDeviceIdentity(partial);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, missing);
  }
}

TEST(IdentityJSON, RefusesAnIdentityWithAnyBadValue) {
  const JSON complete = toJSON(sampleIdentity());
  struct Case {
    std::string name;
    // Edits the document in place, which is why it takes a reference. Starting from a complete
    // identity, the damaged spot is the one thing a reader can object to.
    std::function<void(JSON&)> damage;
    JSONErrorKind kind;
    std::string path;
  };
  // Some rows spell the right instant in a refused way: 14:30 at +02:00 equals the stored 12:30Z,
  // and 1714564800 equals firstSeen. List elements appear in paths by position from zero, so the
  // second binding's role is "macs[1].role".
  const std::vector<Case> cases = {
      {"date with a fraction", [](JSON& j) { j["firstSeen"] = "2024-05-01T12:00:00.000Z"; }, corrupted, "firstSeen"},
      {"date with lower-case z", [](JSON& j) { j["lastSeen"] = "2024-05-01T12:30:00z"; }, corrupted, "lastSeen"},
      {"date with an offset", [](JSON& j) { j["lastSeen"] = "2024-05-01T14:30:00+02:00"; }, corrupted, "lastSeen"},
      {"date as a number", [](JSON& j) { j["firstSeen"] = 1714564800; }, mismatch, "firstSeen"},
      {"revision above 32 bits", [](JSON& j) { j["revision"] = 4294967296ULL; }, corrupted, "revision"},
      {"revision negative", [](JSON& j) { j["revision"] = -1; }, corrupted, "revision"},
      {"revision as boolean", [](JSON& j) { j["revision"] = false; }, mismatch, "revision"},
      {"macs an object", [](JSON& j) { j["macs"] = JSON::object(); }, mismatch, "macs"},
      {"second binding's role", [](JSON& j) { j["macs"][1]["role"] = 9; }, corrupted, "macs[1].role"},
      {"binding's MAC above 48 bits", [](JSON& j) { j["macs"][0]["mac"]["raw"] = 1ULL << 48; }, corrupted,
       "macs[0].mac.raw"},
      {"token not Base64", [](JSON& j) { j["tokens"][0]["digest"] = "@@@@"; }, corrupted, "tokens[0].digest"},
      {"trust 3", [](JSON& j) { j["trust"] = 3; }, corrupted, "trust"},
      {"kind null", [](JSON& j) { j["kind"] = nullptr; }, mismatch, "kind"},
      {"id not a UUID", [](JSON& j) { j["id"]["raw"] = "6BA7B810-9DAD-41D1-80B4-00C04FD430C"; }, corrupted, "id.raw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JSON damaged = complete;
    c.damage(damaged);
    const auto read = readDeviceIdentity(damaged);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, c.kind) << read.error().description;
    EXPECT_EQ(read.error().path, c.path) << read.error().description;
  }
}

}  // namespace
}  // namespace vek::ear

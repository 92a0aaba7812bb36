/*
 * Converts address and identity values to JSON and back. The writers nest: a DeviceIdentity is
 * built from the forms of its bindings, tokens and labels, and the readers mirror this by handing
 * the reader of an inner type to base::readMember. Readers return an Expected and stop at the
 * first member that fails, so the order of the reads decides which error is reported when several
 * members are bad. The two directions share no table of names, so a change to a member name or
 * shape has to be made in both.
 */
#include "ear/identity/identity_json.h"

#include "base/base64.h"
#include "base/iso8601.h"

namespace vek::ear {

using base::Expected;
using base::JSON;
using base::JSONError;
using base::JSONErrorKind;
using base::Unexpected;

namespace {

// An enumeration from its raw value; `last` is its highest case.
template <typename Enum>
Expected<Enum, JSONError> readEnum(const JSON& value, Enum last, const char* name) {
  // Reading as an 8-bit integer first keeps the later cast from cutting a large number down to a
  // valid case: 256 is refused here instead of becoming 0.
  const auto raw = base::readInteger<std::uint8_t>(value);
  if (!raw) return Unexpected(raw.error());
  // Only the upper end is checked, so the cases must run from 0 to `last` without gaps. With a
  // `last` of 2, the value 2 is accepted and 3 is refused.
  if (*raw > static_cast<std::uint8_t>(last)) {
    return Unexpected(JSONError::dataCorrupted(std::to_string(*raw) + " is not a " + name + " raw value"));
  }
  return static_cast<Enum>(*raw);
}

// A value that is not a string keeps the error from readString, while a string in the wrong form
// becomes a data-corrupted error that quotes the text.
Expected<std::chrono::system_clock::time_point, JSONError> readDate(const JSON& value) {
  const auto text = base::readString(value);
  if (!text) return Unexpected(text.error());
  const auto time = base::parseInternetDateTime(*text);
  if (!time) {
    return Unexpected(
        JSONError::dataCorrupted("\"" + *text + "\" is not a UTC internet date-time like 2024-05-01T12:00:00Z"));
  }
  return *time;
}

// The single member "_0" in which each case of an address carries its value.
template <typename Read>
auto readPayload(const JSON& value, Read read) {
  return base::readMember(value, "_0", read);
}

}  // namespace

JSON toJSON(MAC mac) { return {{"raw", mac.raw}}; }

JSON toJSON(IPv6Address address) { return {{"hi", address.hi}, {"lo", address.lo}}; }

JSON toJSON(const IPAddress& address) {
  // get_if gives null when the variant holds another alternative, and the line below then takes it
  // to be IPv6. A third alternative would make std::get throw, so it would need its own branch
  // here.
  if (const auto* v4 = std::get_if<std::uint32_t>(&address.value)) return {{"v4", {{"_0", *v4}}}};
  return {{"v6", {{"_0", toJSON(std::get<IPv6Address>(address.value))}}}};
}

JSON toJSON(SegmentID segment) { return {{"raw", segment.raw}}; }

JSON toJSON(const IPKey& key) { return {{"addr", toJSON(key.addr)}, {"segment", toJSON(key.segment)}}; }

JSON toJSON(const DeviceID& id) { return {{"raw", id.string()}}; }

// The number is what gets stored, so renumbering the cases would change the meaning of files
// already written. The same holds for DeviceKind and MACRole.
JSON toJSON(TrustState trust) { return static_cast<std::uint8_t>(trust); }

JSON toJSON(DeviceKind kind) { return static_cast<std::uint8_t>(kind); }

JSON toJSON(MACRole role) { return static_cast<std::uint8_t>(role); }

JSON toJSON(const HardwareToken& token) { return {{"digest", base::base64Encode(token.digest)}}; }

JSON toJSON(MACBinding binding) { return {{"mac", toJSON(binding.mac)}, {"role", toJSON(binding.role)}}; }

JSON toJSON(const DeviceIdentity& identity) {
  // Starting from an explicit array makes an identity without addresses write an empty array,
  // which the reader needs because the member is required.
  JSON macs = JSON::array();
  for (const auto& binding : identity.macs) macs.push_back(toJSON(binding));
  JSON tokens = JSON::array();
  for (const auto& token : identity.tokens) tokens.push_back(toJSON(token));
  // Since the dates lose their fraction, a value read back may differ from the one written: a
  // lastSeen of 12:00:00.750 returns as 12:00:00.
  return {
      {"firstSeen", base::formatInternetDateTime(identity.firstSeen)},
      {"id", toJSON(identity.id)},
      {"kind", toJSON(identity.kind)},
      {"lastSeen", base::formatInternetDateTime(identity.lastSeen)},
      {"macs", std::move(macs)},
      {"revision", identity.revision},
      {"tokens", std::move(tokens)},
      {"trust", toJSON(identity.trust)},
  };
}

Expected<MAC, JSONError> readMAC(const JSON& value) {
  // A larger number is not an address: it is refused rather than cut to 48 bits.
  const auto raw = base::readMember(value, "raw", [](const JSON& number) {
    // The mask is the largest 48-bit number, so 281474976710655 is accepted and 281474976710656 is
    // refused.
    return base::readIntegerIn<std::uint64_t>(number, 0, MAC::mask);
  });
  if (!raw) return Unexpected(raw.error());
  return MAC(*raw);
}

Expected<IPv6Address, JSONError> readIPv6Address(const JSON& value) {
  const auto hi = base::readMember(value, "hi", base::readInteger<std::uint64_t>);
  if (!hi) return Unexpected(hi.error());
  const auto lo = base::readMember(value, "lo", base::readInteger<std::uint64_t>);
  if (!lo) return Unexpected(lo.error());
  return IPv6Address{*hi, *lo};
}

Expected<IPAddress, JSONError> readIPAddress(const JSON& value) {
  if (!value.is_object()) return Unexpected(JSONError::typeMismatch("an object", value));
  const bool hasV4 = value.contains("v4");
  // Equal answers cover both bad shapes at once: true and true when both members are present,
  // false and false when neither is. Past this point exactly one is there, so a missing "v4" means
  // "v6".
  if (hasV4 == value.contains("v6")) {
    return Unexpected(JSONError{JSONErrorKind::typeMismatch, "Invalid number of keys found, expected one.", ""});
  }
  if (hasV4) {
    // The number sits two levels down, as in {"v4": {"_0": 1}}. readMember opens the outer member
    // and readPayload the inner one.
    const auto v4 = base::readMember(value, "v4", [](const JSON& payload) {
      return readPayload(payload, base::readInteger<std::uint32_t>);
    });
    if (!v4) return Unexpected(v4.error());
    return IPAddress::v4(*v4);
  }
  const auto v6 =
      base::readMember(value, "v6", [](const JSON& payload) { return readPayload(payload, readIPv6Address); });
  if (!v6) return Unexpected(v6.error());
  return IPAddress::v6(*v6);
}

Expected<SegmentID, JSONError> readSegmentID(const JSON& value) {
  const auto raw = base::readMember(value, "raw", base::readInteger<std::uint16_t>);
  if (!raw) return Unexpected(raw.error());
  return SegmentID{*raw};
}

Expected<IPKey, JSONError> readIPKey(const JSON& value) {
  // The segment is read before the address although the writer lists the address first. Member
  // order in the JSON does not matter; the order here only decides which error comes first when
  // both are bad.
  const auto segment = base::readMember(value, "segment", readSegmentID);
  if (!segment) return Unexpected(segment.error());
  const auto addr = base::readMember(value, "addr", readIPAddress);
  if (!addr) return Unexpected(addr.error());
  return IPKey{*segment, *addr};
}

Expected<DeviceID, JSONError> readDeviceID(const JSON& value) {
  // The return type is spelled out because the branches return different types, an Unexpected and
  // a UUID, from which a lambda cannot deduce one. Parsing inside the lambda makes a malformed
  // UUID a failure of the "raw" member, just like a value that is not a string.
  const auto uuid = base::readMember(value, "raw", [](const JSON& raw) -> Expected<base::UUID, JSONError> {
    const auto text = base::readString(raw);
    if (!text) return Unexpected(text.error());
    const auto parsed = base::parseUUID(*text);
    if (!parsed) return Unexpected(JSONError::dataCorrupted("\"" + *text + "\" is not a UUID"));
    return *parsed;
  });
  if (!uuid) return Unexpected(uuid.error());
  return DeviceID(*uuid);
}

// The case passed as `last` must be the one with the highest raw value. When a higher case is
// added, it has to be named here, or values that toJSON writes will be refused on reading. The two
// readers below depend on this in the same way.
Expected<TrustState, JSONError> readTrustState(const JSON& value) {
  return readEnum(value, TrustState::quarantined, "TrustState");
}

Expected<DeviceKind, JSONError> readDeviceKind(const JSON& value) {
  return readEnum(value, DeviceKind::ephemeralClient, "DeviceKind");
}

Expected<MACRole, JSONError> readMACRole(const JSON& value) {
  return readEnum(value, MACRole::sharedGateway, "MACRole");
}

Expected<HardwareToken, JSONError> readHardwareToken(const JSON& value) {
  using Bytes = std::vector<std::uint8_t>;
  // Not const, so that the bytes can be moved into the token at the end; a const result would be
  // copied without any warning.
  auto digest = base::readMember(value, "digest", [](const JSON& text) -> Expected<Bytes, JSONError> {
    const auto base64 = base::readString(text);
    if (!base64) return Unexpected(base64.error());
    auto bytes = base::base64Decode(*base64);
    if (!bytes) return Unexpected(JSONError::dataCorrupted("\"" + *base64 + "\" is not padded standard Base64"));
    // The move is needed because the expression names the contents of `bytes`, not the local
    // itself, so a plain return would copy the vector.
    return std::move(*bytes);
  });
  if (!digest) return Unexpected(digest.error());
  return HardwareToken{std::move(*digest)};
}

Expected<MACBinding, JSONError> readMACBinding(const JSON& value) {
  const auto mac = base::readMember(value, "mac", readMAC);
  if (!mac) return Unexpected(mac.error());
  const auto role = base::readMember(value, "role", readMACRole);
  if (!role) return Unexpected(role.error());
  return MACBinding{*mac, *role};
}

// The members are read into locals and the identity is built only when they have all succeeded, so
// a failure never yields a half-filled value.
Expected<DeviceIdentity, JSONError> readDeviceIdentity(const JSON& value) {
  const auto id = base::readMember(value, "id", readDeviceID);
  if (!id) return Unexpected(id.error());
  const auto trust = base::readMember(value, "trust", readTrustState);
  if (!trust) return Unexpected(trust.error());
  const auto kind = base::readMember(value, "kind", readDeviceKind);
  if (!kind) return Unexpected(kind.error());
  // readArray applies readMACBinding to the elements, and one bad binding fails the identity
  // instead of being skipped.
  auto macs = base::readMember(value, "macs", [](const JSON& array) { return base::readArray(array, readMACBinding); });
  if (!macs) return Unexpected(macs.error());
  auto tokens =
      base::readMember(value, "tokens", [](const JSON& array) { return base::readArray(array, readHardwareToken); });
  if (!tokens) return Unexpected(tokens.error());
  const auto firstSeen = base::readMember(value, "firstSeen", readDate);
  if (!firstSeen) return Unexpected(firstSeen.error());
  const auto lastSeen = base::readMember(value, "lastSeen", readDate);
  if (!lastSeen) return Unexpected(lastSeen.error());
  const auto revision = base::readMember(value, "revision", base::readInteger<std::uint32_t>);
  if (!revision) return Unexpected(revision.error());

  // The constructor takes only the id and the first time, so the remaining fields are overwritten
  // below with what was stored. Leaving one out would silently keep the constructor's value, for
  // instance a fresh trust state in place of an approved one.
  DeviceIdentity identity(*id, *firstSeen);
  identity.trust = *trust;
  identity.kind = *kind;
  identity.macs = std::move(*macs);
  identity.tokens = std::move(*tokens);
  identity.lastSeen = *lastSeen;
  identity.revision = *revision;
  return identity;
}

}  // namespace vek::ear

/*
 * Answers one JSON command line with one text, working on an identity table it owns. The "op"
 * member picks a function from a table of operations; each reads its fields through typed readers
 * and only then touches the identity table, so a malformed command changes nothing. Counting,
 * snapshots and the file commands are handled in answer itself. Faults travel as JSONError values
 * and come out as an object with an "error" member.
 */
#include "tools/identity/identity_commands.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/iso8601.h"
#include "base/uuid.h"
#include "ear/identity/identity_json.h"

namespace vek::tools {

namespace {

using base::Expected;
using base::JSON;
using base::JSONError;
using base::Unexpected;
using ear::IdentityTable;

// Either the value read or the reason it could not be; callers test it and hand the error on.
template <typename T>
using Reading = Expected<T, JSONError>;

// The texts of each enumeration's cases, indexed by raw value.
constexpr std::array<std::string_view, 3> trustNames = {"learned", "approved", "quarantined"};
constexpr std::array<std::string_view, 7> kindNames = {"unknown", "plc",   "rtu",           "ied",
                                                       "hmi",     "itHost", "ephemeralClient"};
constexpr std::array<std::string_view, 3> roleNames = {"nic", "ephemeral", "sharedGateway"};

// The position of the matching text is the raw value, so "approved" in trustNames gives 1. The
// match is exact, case included; on failure the message lists the accepted texts.
template <typename Enum, std::size_t count>
Reading<Enum> readCase(const JSON& value, const std::array<std::string_view, count>& names) {
  const auto text = base::readString(value);
  if (!text) return Unexpected(text.error());
  for (std::size_t raw = 0; raw < count; ++raw) {
    if (names[raw] == *text) return static_cast<Enum>(raw);
  }
  std::string known;
  for (const auto name : names) known += (known.empty() ? "" : ", ") + std::string(name);
  return Unexpected(JSONError::dataCorrupted("\"" + *text + "\" is not one of " + known));
}

Reading<ear::DeviceID> readID(const JSON& value) {
  const auto text = base::readString(value);
  if (!text) return Unexpected(text.error());
  const auto uuid = base::parseUUID(*text);
  if (!uuid) return Unexpected(JSONError::dataCorrupted("\"" + *text + "\" is not a device id (a UUID)"));
  return ear::DeviceID(*uuid);
}

Reading<ear::MAC> readMACText(const JSON& value) {
  const auto text = base::readString(value);
  if (!text) return Unexpected(text.error());
  const auto mac = ear::parseMAC(*text);
  if (!mac) return Unexpected(JSONError::dataCorrupted("\"" + *text + "\" is not a hardware address"));
  return *mac;
}

Reading<ear::IPAddress> readIPText(const JSON& value) {
  const auto text = base::readString(value);
  if (!text) return Unexpected(text.error());
  std::array<std::uint8_t, 16> bytes{};
  // inet_pton returns 1 only for a complete address of the family asked for, so trying IPv4 and
  // then IPv6 settles which one the text is.
  if (::inet_pton(AF_INET, text->c_str(), bytes.data()) == 1) {
    return ear::IPAddress::v4(std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                              std::uint32_t{bytes[2]} << 8 | bytes[3]);
  }
  if (::inet_pton(AF_INET6, text->c_str(), bytes.data()) == 1) {
    ear::IPv6Address address;
    // Bytes 0 to 7 fill the high half and 8 to 15 the low half: 2001:db8::1 gives hi
    // 0x20010DB800000000 and lo 1.
    for (std::size_t i = 0; i < 8; ++i) {
      address.hi = address.hi << 8 | bytes[i];
      address.lo = address.lo << 8 | bytes[i + 8];
    }
    return ear::IPAddress::v6(address);
  }
  return Unexpected(JSONError::dataCorrupted("\"" + *text + "\" is neither a dotted IPv4 nor an IPv6 address"));
}

Reading<IdentityTable::Time> readTime(const JSON& value) {
  const auto text = base::readString(value);
  if (!text) return Unexpected(text.error());
  const auto time = base::parseInternetDateTime(*text);
  if (!time) {
    return Unexpected(JSONError::dataCorrupted("\"" + *text + "\" is not a UTC date-time like 2024-05-01T12:00:00Z"));
  }
  return *time;
}

// A member that may be left out; null counts as left out.
template <typename Read,
          typename U = std::remove_cvref_t<decltype(*std::declval<std::invoke_result_t<Read, const JSON&>>())>>
Reading<std::optional<U>> optionalMember(const JSON& object, std::string_view key, Read read) {
  // The result has two layers: the outer one carries a fault in a member that is present, the
  // inner one is empty when the member is left out. A present but malformed member is thus an
  // error, not an absence.
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<U>();
  auto value = base::readMember(object, key, read);
  if (!value) return Unexpected(std::move(value).error());
  return std::optional<U>(std::move(*value));
}

// Vendor and product may be left out (they may be empty anyway); a serial that is
// blank gives no token, as a device without one has none.
Reading<std::optional<ear::HardwareToken>> readToken(const JSON& value) {
  const auto vendor = optionalMember(value, "vendor", base::readString);
  if (!vendor) return Unexpected(vendor.error());
  const auto product = optionalMember(value, "product", base::readString);
  if (!product) return Unexpected(product.error());
  // Unlike the other two, the serial must be present; leaving it out is an error, while a blank
  // one is not.
  const auto serial = base::readMember(value, "serial", base::readString);
  if (!serial) return Unexpected(serial.error());
  return ear::HardwareToken::make(vendor->value_or(""), product->value_or(""), *serial);
}

// An explicit null keeps the "id" member in the answer when there is no device to name.
JSON idOrNull(const std::optional<ear::DeviceID>& id) { return id ? JSON(id->string()) : JSON(nullptr); }

// False is a regular answer, meaning the table did not do it; a command that cannot be read gets
// an "error" object instead.
JSON ok(bool done) { return {{"ok", done}}; }

// Only "at" is required. The time comes from the command, not the clock, so replaying the same
// commands uses the same times.
Reading<JSON> resolve(IdentityTable& table, const JSON& command) {
  const auto mac = optionalMember(command, "mac", readMACText);
  if (!mac) return Unexpected(mac.error());
  const auto segment = optionalMember(command, "segment", base::readInteger<std::uint16_t>);
  if (!segment) return Unexpected(segment.error());
  const auto ip = optionalMember(command, "ip", readIPText);
  if (!ip) return Unexpected(ip.error());
  const auto token = optionalMember(command, "token", readToken);
  if (!token) return Unexpected(token.error());
  const auto at = base::readMember(command, "at", readTime);
  if (!at) return Unexpected(at.error());

  // A key exists only with an address. The segment defaults to 0, and without an address it is
  // checked for validity but has no further effect.
  std::optional<ear::IPKey> key;
  if (*ip) key = ear::IPKey{ear::SegmentID{segment->value_or(0)}, **ip};
  // The token is optional twice over, once for a member left out and once for a blank serial;
  // value_or folds both into no token.
  return JSON{{"id", table.resolve(*mac, key, token->value_or(std::nullopt), *at).string()}};
}

Reading<JSON> setTrust(IdentityTable& table, const JSON& command) {
  const auto id = base::readMember(command, "id", readID);
  if (!id) return Unexpected(id.error());
  const auto trust = base::readMember(command, "trust", [](const JSON& v) {
    return readCase<ear::TrustState>(v, trustNames);
  });
  if (!trust) return Unexpected(trust.error());
  // The tool is the table's only user, so nothing can come between the two calls.
  if (!table.device(*id)) return ok(false);
  table.setTrust(*id, *trust);
  return ok(true);
}

Reading<JSON> setKind(IdentityTable& table, const JSON& command) {
  const auto id = base::readMember(command, "id", readID);
  if (!id) return Unexpected(id.error());
  const auto kind =
      base::readMember(command, "kind", [](const JSON& v) { return readCase<ear::DeviceKind>(v, kindNames); });
  if (!kind) return Unexpected(kind.error());
  // The lookup supplies the yes or no of the answer, as in setTrust: an id the table does not know
  // gives false and sets nothing.
  if (!table.device(*id)) return ok(false);
  table.setKind(*id, *kind);
  return ok(true);
}

Reading<JSON> setRole(IdentityTable& table, const JSON& command) {
  const auto id = base::readMember(command, "id", readID);
  if (!id) return Unexpected(id.error());
  const auto mac = base::readMember(command, "mac", readMACText);
  if (!mac) return Unexpected(mac.error());
  const auto role =
      base::readMember(command, "role", [](const JSON& v) { return readCase<ear::MACRole>(v, roleNames); });
  if (!role) return Unexpected(role.error());
  // Here the table call itself reports whether it was done, so no lookup comes first.
  return ok(table.setRole(*mac, *id, *role));
}

Reading<JSON> merge(IdentityTable& table, const JSON& command) {
  const auto from = base::readMember(command, "from", readID);
  if (!from) return Unexpected(from.error());
  const auto into = base::readMember(command, "into", readID);
  if (!into) return Unexpected(into.error());
  // The order of arguments matters: "from" is the first, "into" the second.
  return ok(table.merge(*from, *into));
}

Reading<JSON> split(IdentityTable& table, const JSON& command) {
  const auto id = base::readMember(command, "id", readID);
  if (!id) return Unexpected(id.error());
  const auto mac = base::readMember(command, "mac", readMACText);
  if (!mac) return Unexpected(mac.error());
  const auto at = optionalMember(command, "at", readTime);
  if (!at) return Unexpected(at.error());
  // Without "at" the current time is used, unlike in resolve, where the time is required. The id
  // is null when the table returns none.
  return JSON{{"id", idOrNull(table.split(*id, *mac, at->value_or(std::chrono::system_clock::now())))}};
}

Reading<JSON> device(IdentityTable& table, const JSON& command) {
  const auto id = base::readMember(command, "id", readID);
  if (!id) return Unexpected(id.error());
  const auto identity = table.device(*id);
  // An unknown id answers with a null device, not with an error.
  return JSON{{"device", identity ? ear::toJSON(*identity) : JSON(nullptr)}};
}

Reading<JSON> redirect(IdentityTable& table, const JSON& command) {
  const auto id = base::readMember(command, "id", readID);
  if (!id) return Unexpected(id.error());
  return JSON{{"id", idOrNull(table.redirect(*id))}};
}

// The commands that read their fields and answer from the table alone.
struct TableOp {
  std::string_view name;
  Reading<JSON> (*run)(IdentityTable&, const JSON&);
};
// A new command of this kind needs its function, a row here and a larger array size; the order of
// rows has no effect while the names differ.
constexpr std::array<TableOp, 8> tableOps = {{
    {"resolve", resolve},
    {"setTrust", setTrust},
    {"setKind", setKind},
    {"setRole", setRole},
    {"merge", merge},
    {"split", split},
    {"device", device},
    {"redirect", redirect},
}};

// Puts the place of the fault before its description, or gives the description alone when the
// error has no path.
std::string describe(const JSONError& error) {
  return error.path.empty() ? error.description : error.path + ": " + error.description;
}

// The doubled braces build an object with one member; the JSON writer takes care of quotes inside
// the text.
std::string errorAnswer(const std::string& text) { return base::writeJSON({{"error", text}}); }

}  // namespace

IdentityCommands::IdentityCommands() : table_(std::make_unique<IdentityTable>()) {}

// The table must not be null, since answer dereferences it without a test.
IdentityCommands::IdentityCommands(std::unique_ptr<ear::IdentityTable> table) : table_(std::move(table)) {}

// Every outcome is returned as text, faults included, so the caller needs no separate error path.
// The checks narrow step by step: valid JSON, then an object, then a readable "op".
std::string IdentityCommands::answer(std::string_view line) {
  const auto document = base::parseJSON(line);
  if (!document) return errorAnswer("not a command: " + describe(document.error()));
  const JSON& command = *document;
  if (!command.is_object()) return errorAnswer("not a command: a command is a JSON object");
  const auto op = base::readMember(command, "op", base::readString);
  if (!op) return errorAnswer(describe(op.error()));

  // A name not found here is not yet an error; the operations handled below are tried next.
  const auto found = std::find_if(tableOps.begin(), tableOps.end(), [&](const TableOp& candidate) {
    return candidate.name == *op;
  });
  if (found != tableOps.end()) {
    const auto result = found->run(*table_, command);
    return result ? base::writeJSON(*result) : errorAnswer(describe(result.error()));
  }
  if (*op == "count") return base::writeJSON({{"count", table_->count()}});
  if (*op == "snapshot") return ear::snapshotFileText(table_->snapshot());

  // Both file commands need a "path", so it is read once for the two of them.
  const bool persist = *op == "persist";
  if (persist || *op == "load") {
    const auto path = base::readMember(command, "path", base::readString);
    if (!path) return errorAnswer(describe(path.error()));
    if (persist) {
      const auto written = table_->persist(*path);
      return written ? base::writeJSON(ok(true)) : errorAnswer(written.error().description);
    }
    // The file is loaded into a table of its own, and the current one is replaced only on success;
    // a failed load leaves the current table in use.
    auto loaded = IdentityTable::load(*path);
    if (!loaded) return errorAnswer(loaded.error().description);
    table_ = std::move(*loaded);
    return base::writeJSON(ok(true));
  }
  return errorAnswer("unknown op \"" + *op + "\"");
}

}  // namespace vek::tools

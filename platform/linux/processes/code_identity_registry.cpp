/*
 * Turns the registry's JSON into a map from hex digest to RegisteredCode, and back. parse checks
 * the outer object, hands each element to readEntry and returns at the first fault, so its caller
 * gets a whole registry or a message, never a part. find looks up by the same lower-case text that
 * hexDigest makes and the map is keyed by. Both forms of entry, and text, write through entryText,
 * so a single entry looks exactly as it does in the whole file.
 */
#include "platform/linux/processes/code_identity_registry.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "base/json.h"

namespace vek::platform {

namespace {

using base::CodeAnchor;
using base::CodeFacts;
using base::JSON;
using base::Unexpected;

constexpr std::string_view appleAnchor = "apple";
constexpr std::string_view appleGenericAnchor = "apple generic";

// Nothing when `object` is an object with every one of the members `names`, and
// no member beyond them and `optional`.
std::optional<std::string> membersProblem(const JSON& object, std::initializer_list<std::string_view> names,
                                          std::initializer_list<std::string_view> optional = {}) {
  if (!object.is_object()) return std::string("not an object");
  for (const auto& [key, value] : object.items()) {
    if (std::ranges::find(names, key) == names.end() && std::ranges::find(optional, key) == optional.end()) {
      return "unknown member \"" + key + "\"";
    }
  }
  for (const auto name : names) {
    if (!object.contains(name)) return "missing member \"" + std::string(name) + "\"";
  }
  return std::nullopt;
}

// Upper case is refused because find compares keys with hexDigest's lower-case output: an entry
// keyed in capitals would never be found.
bool isHexDigest(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

base::Expected<std::pair<std::string, RegisteredCode>, std::string> readEntry(const JSON& object) {
  // Must come first: the at() calls below rely on every required member being there. Only
  // "hardened" may be absent, so it alone is looked up with find.
  if (auto problem = membersProblem(object, {"sha256", "anchor", "identifier", "team", "entitlements"}, {"hardened"})) {
    return Unexpected(std::move(*problem));
  }
  const auto sha256 = base::readString(object.at("sha256"));
  if (!sha256 || !isHexDigest(*sha256)) return Unexpected(std::string("sha256: not 64 lower-case hexadecimal digits"));

  CodeFacts facts;
  const auto anchor = base::readString(object.at("anchor"));
  if (!anchor) return Unexpected(std::string("anchor: not a string"));
  if (*anchor == appleAnchor) {
    facts.anchor = CodeAnchor::apple;
  } else if (*anchor == appleGenericAnchor) {
    facts.anchor = CodeAnchor::appleGeneric;
  } else {
    // The name goes through the JSON writer, which quotes and escapes it for the message: none
    // gives unknown anchor "none".
    return Unexpected("anchor: unknown anchor " + base::writeJSON(JSON(*anchor)));
  }
  auto identifier = base::readString(object.at("identifier"));
  if (!identifier || identifier->empty()) return Unexpected(std::string("identifier: not a non-empty string"));
  facts.identifier = *std::move(identifier);
  auto team = base::readString(object.at("team"));
  if (!team) return Unexpected(std::string("team: not a string"));
  facts.team = *std::move(team);
  const JSON& entitlements = object.at("entitlements");
  if (!entitlements.is_array()) return Unexpected(std::string("entitlements: not an array of strings"));
  for (const JSON& element : entitlements) {
    auto name = base::readString(element);
    if (!name) return Unexpected(std::string("entitlements: not an array of strings"));
    facts.entitlements.insert(*std::move(name));
  }
  // The default depends on the entitlements, so it is worked out only once they are all read; a
  // flag stated in the entry then replaces it.
  RegisteredCode code = RegisteredCode::byDefault(std::move(facts));
  if (const auto hardened = object.find("hardened"); hardened != object.end()) {
    if (!hardened->is_boolean()) return Unexpected(std::string("hardened: not true or false"));
    code.hardened = hardened->get<bool>();
  }
  return std::pair{*sha256, std::move(code)};
}

// One element of "executables", by its hex digest.
std::string entryText(const std::string& sha256, const RegisteredCode& code) {
  const CodeFacts& facts = code.facts;
  JSON object = JSON::object();
  object["sha256"] = sha256;
  object["anchor"] = std::string(facts.anchor == CodeAnchor::apple ? appleAnchor : appleGenericAnchor);
  object["identifier"] = facts.identifier;
  object["team"] = facts.team;
  object["entitlements"] = JSON::array();
  for (const auto& name : facts.entitlements) object["entitlements"].push_back(name);
  // Compares with the default and not with true: a debugging build that is hardened gets
  // "hardened":true written, while one that is not hardened gets no member.
  if (code.hardened != RegisteredCode::hardenedByDefault(facts)) object["hardened"] = code.hardened;
  return base::writeJSON(object);
}

}  // namespace

bool RegisteredCode::hardenedByDefault(const CodeFacts& facts) {
  return !facts.entitlements.contains(std::string(debuggingEntitlement));
}

RegisteredCode RegisteredCode::byDefault(CodeFacts facts) {
  // Worked out before the facts are moved from; afterwards their entitlements could be gone.
  const bool hardened = hardenedByDefault(facts);
  return {.facts = std::move(facts), .hardened = hardened};
}

std::string hexDigest(const base::VEKSHA256::Digest& digest) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (const std::uint8_t byte : digest) {
    // High half first: 0xba gives digits[11] and then digits[10], so "ba".
    text += digits[byte >> 4];
    text += digits[byte & 0xf];
  }
  return text;
}

base::Expected<CodeIdentityRegistry, std::string> CodeIdentityRegistry::parse(std::span<const std::uint8_t> bytes) {
  const auto document = base::parseJSON(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!document) return Unexpected("not JSON: " + document.error().description);
  if (auto problem = membersProblem(*document, {"version", "executables"})) return Unexpected(std::move(*problem));
  // A version given as text, such as "1", fails here just like a wrong number.
  const auto fileVersion = base::readInteger<std::int64_t>(document->at("version"));
  if (!fileVersion || *fileVersion != version) return Unexpected("version: not " + std::to_string(version));
  const JSON& list = document->at("executables");
  if (!list.is_array()) return Unexpected(std::string("executables: not an array"));

  CodeIdentityRegistry registry;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The index counts from zero, so a bad anchor in the third entry is reported as
    // "executables[2]: anchor: unknown anchor" and its name.
    const std::string where = "executables[" + std::to_string(i) + "]";
    auto entry = readEntry(list[i]);
    if (!entry) return Unexpected(where + ": " + entry.error());
    // emplace leaves the map as it was when the key is already there, and says so in second.
    // Without this check the later of two entries for one hash would be dropped silently.
    if (!registry.executables.emplace(std::move(entry->first), std::move(entry->second)).second) {
      return Unexpected(where + ": sha256 listed twice");
    }
  }
  return registry;
}

std::optional<RegisteredCode> CodeIdentityRegistry::find(const base::VEKSHA256::Digest& sha256) const {
  const auto found = executables.find(hexDigest(sha256));
  if (found == executables.end()) return std::nullopt;
  return found->second;
}

std::string CodeIdentityRegistry::entry(const base::VEKSHA256::Digest& sha256, const RegisteredCode& code) {
  return entryText(hexDigest(sha256), code);
}

std::string CodeIdentityRegistry::entry(const base::VEKSHA256::Digest& sha256, const base::CodeFacts& facts) {
  return entryText(hexDigest(sha256), RegisteredCode::byDefault(facts));
}

std::string CodeIdentityRegistry::text() const {
  // Built piecewise for a line per entry, where the one writer puts everything on
  // one line; the two top-level keys are in sorted order as written.
  std::string out = "{\"executables\":[";
  bool first = true;
  // The map walks its keys in sorted order, which gives the order by hash. The comma goes before
  // each entry but the first, so none trails the last; with no entries the array is empty, with
  // only a line feed between its brackets.
  for (const auto& [sha256, code] : executables) {
    out += first ? "\n" : ",\n";
    first = false;
    out += entryText(sha256, code);
  }
  out += "\n],\"version\":" + std::to_string(version) + "}\n";
  return out;
}

}  // namespace vek::platform

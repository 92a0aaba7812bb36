/*
 * Judges commits against the witness store and turns the store into its JSON file and back. Both
 * kinds of commit reduce the lineage to its canonical UUID text and end in one shared routine,
 * which applies the limits, the retirement rule and the generation order; chained commits pass the
 * hash, fork and chain comparisons before it. The store travels by value and comes back inside an
 * accepted outcome, so a caller who passed a copy still holds the old state after a refusal.
 * Encoding and decoding judge keys and roots by the same checks, and the file readers build on
 * decoding.
 */
#include "contain/witness/contain_witness.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "base/json.h"
#include "base/root_file.h"

namespace vek::contain::ContainWitness {

namespace {

using base::JSON;

constexpr std::uint64_t largestGeneration = std::numeric_limits<std::uint64_t>::max();

std::string userKey(std::uint32_t uid) { return std::to_string(uid); }

// Accepts just the text userKey writes: "501" passes, "501x" stops short of the end, and
// "4294967296" overflows 32 bits, which from_chars reports as an error.
bool isUserKey(std::string_view text) {
  std::uint32_t uid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
  // The round trip refuses what from_chars lets through: leading zeros.
  return error == std::errc() && end == text.data() + text.size() && userKey(uid) == text;
}

// Parsing takes either case, so it is the comparison with the canonical text that refuses a
// lower-case key.
bool isLineageKey(std::string_view text) {
  const auto id = base::parseUUID(text);
  return id && id->string() == text;
}

// Allowing one spelling per hash lets roots be compared as plain text elsewhere.
bool isHash(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string goesDown(std::uint64_t generation, std::uint64_t witnessed) {
  std::string text = "generation ";
  text += std::to_string(generation);
  text += " < witnessed ";
  text += std::to_string(witnessed);
  text += " (never goes down)";
  return text;
}

std::string fork(std::uint64_t generation) {
  std::string text = "same generation ";
  text += std::to_string(generation);
  text += ", different content (fork)";
  return text;
}

std::string chainBreak(std::uint64_t generation) {
  std::string text = "chain break at generation ";
  text += std::to_string(generation);
  text += ": previous hash is not the witnessed one";
  return text;
}

// Looks up without inserting, which operator[] would do. The pointer leads into `store` and lasts
// no longer than that entry.
const WitnessEntry* find(const WitnessStore& store, const std::string& user, const std::string& key) {
  const auto lineages = store.find(user);
  if (lineages == store.end()) return nullptr;
  const auto entry = lineages->second.find(key);
  return entry == lineages->second.end() ? nullptr : &entry->second;
}

// `apply` once the lineage has been parsed: `key` is its canonical text.
Outcome applyToKey(WitnessStore store, std::uint32_t uid, const std::string& key, std::uint64_t generation,
                   bool retire) {
  const std::string user = userKey(uid);
  const auto lineages = store.find(user);
  const bool userKnown = lineages != store.end();
  const WitnessEntry* existing = userKnown ? find(store, user, key) : nullptr;
  // Judged for a lineage not yet recorded, so a user at the limit can still commit to or retire
  // the ones it has. Retiring an unseen lineage counts too, since it adds an entry.
  if (existing == nullptr && userKnown && lineages->second.size() >= maxLineagesPerUser) {
    return Refused{"too many lineages for uid " + user};
  }
  if (!userKnown && store.size() >= maxUsers) return Refused{"too many users"};

  WitnessEntry entry;
  if (existing != nullptr) {
    // Retirement comes before the other two checks, so it also succeeds on a retired lineage, and
    // the generation passed with it is ignored.
    if (retire) {
      entry = *existing;
      entry.retired = true;
    } else if (existing->retired) {
      return Refused{"lineage was retired by a reset"};
    } else if (generation < existing->gen) {
      return Refused{goesDown(generation, existing->gen)};
    } else {
      // An equal generation gets here as well. The root may now be older than the generation:
      // after a chained 13 and a plain 14, a chained 15 must still name the root of 13.
      entry = WitnessEntry{.gen = generation, .retired = false, .root = existing->root};
    }
  } else {
    entry = WitnessEntry{.gen = retire ? 0 : generation, .retired = retire, .root = std::nullopt};
  }
  // Written after the last refusal, because operator[] creates a missing user or lineage.
  store[user][key] = std::move(entry);
  return Ok{std::move(store)};
}

base::Expected<WitnessEntry, base::JSONError> readEntry(const JSON& value) {
  auto gen = base::readMember(value, "gen", base::readInteger<std::uint64_t>);
  if (!gen) return base::Unexpected(std::move(gen).error());
  auto retired = base::readMember(value, "retired", base::readBool);
  if (!retired) return base::Unexpected(std::move(retired).error());
  WitnessEntry entry{.gen = *gen, .retired = *retired, .root = std::nullopt};
  // Asked first because a missing member is an error to readMember, while a root may be absent. A
  // null root is present and fails the entry.
  if (value.contains("root")) {
    auto root = base::readMember(value, "root", base::readString);
    if (!root) return base::Unexpected(std::move(root).error());
    if (isHash(*root)) entry.root = *std::move(root);
  }
  return entry;
}

}  // namespace

Outcome apply(WitnessStore store, std::uint32_t uid, std::string_view lineage, std::uint64_t generation, bool retire) {
  const auto id = base::parseUUID(lineage);
  if (!id) return Refused{"bad lineage id"};
  return applyToKey(std::move(store), uid, id->string(), generation, retire);
}

Outcome applyChain(WitnessStore store, std::uint32_t uid, std::string_view lineage, std::uint64_t generation,
                   std::string_view root, std::string_view prev) {
  if (!isHash(root) || !isHash(prev)) return Refused{"bad hash"};
  const auto id = base::parseUUID(lineage);
  if (!id) return Refused{"bad lineage id"};
  const std::string key = id->string();
  // A retired lineage skips both comparisons, so applyToKey answers with the retirement and not
  // with a fork or a chain break.
  if (const WitnessEntry* entry = find(store, userKey(uid), key); entry != nullptr && entry->root && !entry->retired) {
    if (generation == entry->gen && root != *entry->root) return Refused{fork(generation)};
    // Compared only when a next generation exists: at the largest one, gen + 1
    // would wrap to 0 and take a commit that goes down for the next one.
    const bool next = entry->gen != largestGeneration && generation == entry->gen + 1;
    if (next && prev != *entry->root) return Refused{chainBreak(generation)};
  }
  auto outcome = applyToKey(std::move(store), uid, key, generation, false);
  // applyToKey has just stored this entry with its former root, so both lookups find it and the
  // new root replaces the old one.
  if (auto* ok = std::get_if<Ok>(&outcome)) ok->store[userKey(uid)][key].root = std::string(root);
  return outcome;
}

std::optional<std::vector<std::uint8_t>> encode(const WitnessStore& store) {
  // Starts as an object so that an empty store is written as {}.
  JSON users = JSON::object();
  for (const auto& [user, lineages] : store) {
    if (!isUserKey(user)) return std::nullopt;
    JSON objects = JSON::object();
    for (const auto& [key, entry] : lineages) {
      if (!isLineageKey(key) || (entry.root && !isHash(*entry.root))) return std::nullopt;
      JSON object = {{"gen", entry.gen}, {"retired", entry.retired}};
      if (entry.root) object["root"] = *entry.root;
      objects[key] = std::move(object);
    }
    users[user] = std::move(objects);
  }
  const std::string text = base::writeJSON(users);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::optional<WitnessStore> decode(std::span<const std::uint8_t> bytes) {
  const auto document = base::parseJSON(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!document || !document->is_object()) return std::nullopt;
  WitnessStore store;
  for (auto user = document->begin(); user != document->end(); ++user) {
    if (!user->is_object()) return std::nullopt;
    std::map<std::string, WitnessEntry> lineages;
    for (auto lineage = user->begin(); lineage != user->end(); ++lineage) {
      // The entry is read before its key is judged, so a malformed entry fails the file even under
      // a key that would be dropped.
      auto entry = readEntry(*lineage);
      if (!entry) return std::nullopt;
      if (isLineageKey(lineage.key())) lineages.emplace(lineage.key(), *std::move(entry));
    }
    // A user whose lineages were all dropped stays, with an empty map.
    if (isUserKey(user.key())) store.emplace(user.key(), std::move(lineages));
  }
  return store;
}

std::optional<std::map<base::UUID, WitnessEntry>> readEntries(std::uint32_t uid, const std::string& path) {
  const auto bytes = base::RootFile::readFileOnly(path, 0, maxFileBytes);
  if (!bytes) return std::nullopt;
  const auto store = decode(*bytes);
  if (!store) return std::nullopt;
  std::map<base::UUID, WitnessEntry> entries;
  const auto lineages = store->find(userKey(uid));
  if (lineages == store->end()) return entries;
  for (const auto& [key, entry] : lineages->second) {
    const auto id = base::parseUUID(key);
    if (id && !entry.retired) entries.emplace(*id, entry);
  }
  return entries;
}

std::optional<std::map<base::UUID, std::uint64_t>> read(std::uint32_t uid, const std::string& path) {
  const auto entries = readEntries(uid, path);
  if (!entries) return std::nullopt;
  std::map<base::UUID, std::uint64_t> generations;
  for (const auto& [id, entry] : *entries) generations.emplace(id, entry.gen);
  return generations;
}

}  // namespace vek::contain::ContainWitness

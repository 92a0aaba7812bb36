// ContainWitness: the witness store's rules. Per user and per lineage the witness
// keeps the highest generation it has seen and, for chained commits, the last root
// hash, so that the unprivileged app cannot take a lineage back, fork it or break
// its chain without the root-owned record refusing. Pure functions, apart from the
// two readers of the store file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/uuid.h"
#include "contain/terminate/contain_paths.h"

namespace vek::contain {

// The witnessed state of one lineage.
struct WitnessEntry {
  std::uint64_t gen = 0;            // highest generation witnessed
  bool retired = false;             // the lineage accepts no further commit
  std::optional<std::string> root;  // root of the last chained commit: 64 lower-case hexadecimal digits

  friend bool operator==(const WitnessEntry&, const WitnessEntry&) = default;
};

// User id in decimal → lineage key → entry. Lineage keys are canonical UUID texts
// (8-4-4-4-12 upper-case hexadecimal digits), whatever case the caller wrote.
using WitnessStore = std::map<std::string, std::map<std::string, WitnessEntry>>;

namespace ContainWitness {

inline constexpr std::size_t maxLineagesPerUser = 64;
inline constexpr std::size_t maxUsers = 256;

// The largest store file the readers take. A full store (256 users of 64 chained
// lineages, every generation 20 digits long) encodes to about 2.6 MB, so every
// file this system writes fits.
inline constexpr std::int64_t maxFileBytes = 4 * 1024 * 1024;

// The commit was accepted: the whole store with it.
struct Ok {
  WitnessStore store;
  friend bool operator==(const Ok&, const Ok&) = default;
};
// The commit was refused: the text logged and returned to the app, word for word.
struct Refused {
  std::string text;
  friend bool operator==(const Refused&, const Refused&) = default;
};
using Outcome = std::variant<Ok, Refused>;

// One plain commit, or a retirement when `retire` is set, of `lineage` (a UUID text
// in either case) for user `uid`. Refusals: "bad lineage id", "too many lineages for
// uid <uid>", "too many users", "lineage was retired by a reset", "generation <g> <
// witnessed <gen> (never goes down)". Re-committing the witnessed generation is
// accepted; retiring is accepted even for a lineage never seen (gen 0, no root) and
// for one already retired, and keeps gen and root. A plain commit keeps the root.
[[nodiscard]] Outcome apply(WitnessStore store, std::uint32_t uid, std::string_view lineage, std::uint64_t generation,
                            bool retire);

// One chained commit: `root` is the new root hash, `prev` the root the app built on.
// Both must be exactly 64 lower-case hexadecimal digits, else "bad hash"; the
// handler lower-cases what the app sent before calling. Against a lineage that has
// a root and is not retired: the witnessed generation with another root is refused
// as "same generation <g>, different content (fork)"; the next generation with a
// `prev` other than the witnessed root as "chain break at generation <g>: previous
// hash is not the witnessed one". Two or more above is not compared with `prev`.
// Then the commit goes through `apply` and, when accepted, `root` is the entry's.
//
// A lineage witnessed at the largest generation, 2^64 - 1, has no next generation,
// so the chain-break comparison never applies to it (the "next" of the largest one
// is not taken to wrap to 0): a chained commit there is either the witnessed
// generation again (accepted with the same root, a fork with another) or below it,
// refused as going down.
[[nodiscard]] Outcome applyChain(WitnessStore store, std::uint32_t uid, std::string_view lineage,
                                 std::uint64_t generation, std::string_view root, std::string_view prev);

// The store file's bytes: one compact JSON object, keys sorted at every level,
// entries {"gen": number, "retired": boolean, "root": string}, "root" left out when
// there is none. Nothing when the store holds what `decode` would not give back as
// it is (a user key that is not a uid in plain decimal, a lineage key that is not a
// canonical UUID text, a root that is not 64 lower-case hexadecimal digits), so
// that every file written reads back as the store that was meant. `apply` and
// `applyChain` only ever make stores that encode.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> encode(const WitnessStore& store);

// The store in a file's bytes, or nothing when the file is not a witness store:
// not one JSON object of objects of objects, or an entry whose "gen" is not an
// integer in 0...2^64-1, whose "retired" is not a boolean (both required), or
// whose "root" is there and not a string. Members of an entry other than these
// three are ignored. Well-typed content that the rules never write is dropped
// rather than failing the file, since the handler answers an undecodable file by
// starting again from an empty store and would forget every other lineage:
// a user key that is not a uid in plain decimal drops the user, a lineage key that
// is not a canonical UUID text drops the lineage (no rule could address it), a root
// that is not 64 lower-case hexadecimal digits drops the root and keeps the entry,
// so the generation still never goes down.
[[nodiscard]] std::optional<WitnessStore> decode(std::span<const std::uint8_t> bytes);

// The active lineages of user `uid` in the store file at `path`: retired lineages
// and keys that are not UUIDs are left out; a user without lineages gives an empty
// map. Nothing when the file fails a check, cannot be read or does not decode. The
// file must be a regular file (a final symbolic link is not followed), owned by
// uid 0, writable by neither group nor others and at most maxFileBytes long; these
// are checked on the opened descriptor, so the file judged is the file read. Its
// folder is not checked: base::RootFile::read would also demand a root-owned,
// closed folder, which these readers' rules do not ask for.
[[nodiscard]] std::optional<std::map<base::UUID, WitnessEntry>> readEntries(std::uint32_t uid,
                                                                           const std::string& path);
// The same lineages with their witnessed generations.
[[nodiscard]] std::optional<std::map<base::UUID, std::uint64_t>> read(
    std::uint32_t uid, const std::string& path = std::string(ContainPaths::witness));

}  // namespace ContainWitness

}  // namespace vek::contain

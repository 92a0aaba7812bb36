/*
 * Exercises the commit rules, the JSON encoding and the two file readers with GoogleTest. The rule
 * tests are mostly histories: a table of steps is played in order over one store, and each step
 * states the answer and the entry expected afterwards, so moving a row changes what the later ones
 * meet. The encoding and decoding tests are tables of independent cases, named in the failure
 * trace. The reader tests put real files in a temporary tree and skip themselves unless they run
 * as root.
 */
#include "contain/witness/contain_witness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/testing/temp_tree.h"

namespace vek::contain {

// Entries and outcomes in failure messages as they would be stored.
void PrintTo(const WitnessEntry& entry, std::ostream* out) {
  *out << "{gen " << entry.gen << (entry.retired ? ", retired" : "");
  if (entry.root) *out << ", root " << *entry.root;
  *out << "}";
}

namespace ContainWitness {
// GoogleTest finds PrintTo through the namespace of the printed type, so these two have to stand
// in ContainWitness and not beside the overload for entries. Printing the store reaches that
// overload for its entries.
void PrintTo(const Ok& ok, std::ostream* out) { *out << "ok " << ::testing::PrintToString(ok.store); }
void PrintTo(const Refused& refused, std::ostream* out) { *out << "refused \"" << refused.text << "\""; }
}  // namespace ContainWitness

namespace {

using ContainWitness::Ok;
using ContainWitness::Outcome;
using ContainWitness::Refused;

const std::string lineageA = "6BA7B810-9DAD-41D1-80B4-00C04FD430C8";
// The same UUID as lineageA. Steps that use it must land on the entry stored under the upper-case
// key.
const std::string lineageALower = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
// Sorts before lineageA as text, which the expected JSON of the encoding test depends on.
const std::string lineageB = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0";
const std::string hashA(64, 'a');
const std::string hashB(64, 'b');
const std::string hashC(64, 'c');
// Sixteen distinct digits four times over, 64 in all. Its letters make the upper-case variant
// differ from it.
const std::string hashD = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Expected stores and JSON texts spell this uid out as "501", so a change here has to be made
// there too.
constexpr std::uint32_t appUID = 501;
constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();

// The i-th of a run of distinct canonical lineage keys.
std::string lineageNumber(unsigned i) {
  // A UUID text has 36 characters; the last place is for the terminating null.
  char text[37];
  // Twelve zero-padded upper-case digits keep the key canonical: 64 becomes 000000000040. Numbers
  // in rising order also give keys in rising order.
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012X", i);
  return text;
}

// One commit as a handler makes it: chained when `root` is given.
struct Commit {
  // The defaults let a table row name just the members it is about. Designated initialisers must
  // follow the order of declaration, so reordering these members breaks the tables.
  std::string lineage = lineageA;
  std::uint64_t generation = 0;
  // Without effect when `root` is set, since a chained commit has no retiring form.
  bool retire = false;
  std::optional<std::string> root;
  // Read just for chained commits. Left out of a chained row it would be empty, and the commit
  // would be refused as "bad hash".
  std::string prev;
  std::uint32_t uid = appUID;
};

Outcome commit(WitnessStore store, const Commit& c) {
  if (c.root) return ContainWitness::applyChain(std::move(store), c.uid, c.lineage, c.generation, *c.root, c.prev);
  return ContainWitness::apply(std::move(store), c.uid, c.lineage, c.generation, c.retire);
}

// Goes through the parsed UUID, so a step written in lower case finds the entry kept under the
// upper-case key. A bad id, an unknown user and an unknown lineage all give nothing.
std::optional<WitnessEntry> entryOf(const WitnessStore& store, const Commit& c) {
  const auto id = base::parseUUID(c.lineage);
  const auto user = store.find(std::to_string(c.uid));
  if (!id || user == store.end()) return std::nullopt;
  const auto entry = user->second.find(id->string());
  if (entry == user->second.end()) return std::nullopt;
  return entry->second;
}

// One step of a history: the commit, "ok" or the refusal text, and the addressed
// lineage's entry afterwards (a refused commit leaves it as it was).
struct Step {
  std::string name;
  Commit commit;
  std::string answer;
  // Nothing means the lineage has no entry after the step, as when a limit kept it out.
  std::optional<WitnessEntry> after;
};

// Plays `steps` in order, each on the store the accepted ones before it left.
WitnessStore play(const std::vector<Step>& steps, WitnessStore store = {}) {
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Hands over a copy, so after a refusal the next step starts from the store as it stood before
    // this one.
    auto outcome = commit(store, step.commit);
    if (auto* ok = std::get_if<Ok>(&outcome)) {
      // Expected refusal texts never read "ok", so a commit accepted by mistake fails here and
      // shows the refusal that was expected.
      EXPECT_EQ("ok", step.answer);
      store = std::move(ok->store);
    } else {
      EXPECT_EQ(std::get<Refused>(outcome).text, step.answer);
    }
    // Checked after acceptance and refusal alike, which proves that a refusal changed nothing in
    // the addressed lineage. Other lineages are not looked at here; a test that cares about them
    // compares the returned store.
    EXPECT_EQ(entryOf(store, step.commit), step.after);
  }
  return store;
}

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::string text(const std::vector<std::uint8_t>& data) { return {data.begin(), data.end()}; }

// Goes through 5, 5 again, 4 refused, 9 and 0 refused for one user. The last row commits
// generation 1 for uid 502, which is accepted because the 9 is witnessed for uid 501 alone.
TEST(ContainWitness, GenerationsNeverGoDown) {
  const WitnessStore store = play({
      {"first commit", {.generation = 5}, "ok", WitnessEntry{.gen = 5}},
      {"the same UUID in lower case, same generation", {.lineage = lineageALower, .generation = 5}, "ok",
       WitnessEntry{.gen = 5}},
      {"one below", {.lineage = lineageALower, .generation = 4}, "generation 4 < witnessed 5 (never goes down)",
       WitnessEntry{.gen = 5}},
      {"above", {.generation = 9}, "ok", WitnessEntry{.gen = 9}},
      {"zero", {.generation = 0}, "generation 0 < witnessed 9 (never goes down)", WitnessEntry{.gen = 9}},
      {"another user's record of the same lineage", {.generation = 1, .uid = 502}, "ok", WitnessEntry{.gen = 1}},
  });
  // Comparing the whole store also shows that the lower-case steps left no second key behind.
  EXPECT_EQ(store, (WitnessStore{{"501", {{lineageA, {.gen = 9}}}}, {"502", {{lineageA, {.gen = 1}}}}}));
}

// The wrong forms are the empty text, one without dashes, one in braces, one with a URN prefix,
// one with a trailing blank and one ending in G. The store is empty, so nothing but the id can
// cause the refusal.
TEST(ContainWitness, RefusesLineageIdsThatAreNotUUIDs) {
  const std::vector<std::string> lineages = {
      "",
      "not-a-uuid",
      "6BA7B8109DAD41D180B400C04FD430C8",
      "{6BA7B810-9DAD-41D1-80B4-00C04FD430C8}",
      "urn:uuid:6BA7B810-9DAD-41D1-80B4-00C04FD430C8",
      "6BA7B810-9DAD-41D1-80B4-00C04FD430C8 ",
      "6BA7B810-9DAD-41D1-80B4-00C04FD430CG",
  };
  for (const auto& lineage : lineages) {
    SCOPED_TRACE(lineage);
    const Outcome refused = Refused{"bad lineage id"};
    EXPECT_EQ(ContainWitness::apply({}, appUID, lineage, 1, false), refused);
    // Retiring is more lenient than committing in other ways, but the id is judged the same.
    EXPECT_EQ(ContainWitness::apply({}, appUID, lineage, 1, true), refused);
    EXPECT_EQ(ContainWitness::applyChain({}, appUID, lineage, 1, hashA, hashB), refused);
    // Both the root and the lineage are bad here, so the answer shows which of them is looked at
    // first.
    EXPECT_EQ(ContainWitness::applyChain({}, appUID, lineage, 1, "A", hashB), Outcome(Refused{"bad hash"}))
        << "hashes are judged first";
  }
}

// The first four rows concern lineageA, which is retired before it was ever committed, and the
// rest lineageB, which has a generation and a root by then.
TEST(ContainWitness, RetiredLineagesAcceptNothingButRetirement) {
  // The generation stays 0 although the retiring steps pass 7 and 3: a retirement does not record
  // the number it comes with.
  const WitnessEntry retiredUnseen{.gen = 0, .retired = true};
  const WitnessEntry retiredChained{.gen = 4, .retired = true, .root = hashA};
  play({
      {"retiring a lineage never seen", {.generation = 7, .retire = true}, "ok", retiredUnseen},
      {"plain commit", {.generation = 1}, "lineage was retired by a reset", retiredUnseen},
      {"chained commit", {.generation = 1, .root = hashA, .prev = hashB}, "lineage was retired by a reset",
       retiredUnseen},
      {"retiring again", {.generation = 3, .retire = true}, "ok", retiredUnseen},

      {"a chained lineage", {.lineage = lineageB, .generation = 4, .root = hashA, .prev = hashB}, "ok",
       WitnessEntry{.gen = 4, .root = hashA}},
      {"retiring keeps its generation and root", {.lineage = lineageB, .generation = 1, .retire = true}, "ok",
       retiredChained},
      {"another root at its generation is refused as retired, not as a fork",
       {.lineage = lineageB, .generation = 4, .root = hashB, .prev = hashA}, "lineage was retired by a reset",
       retiredChained},
      {"the next generation on its root", {.lineage = lineageB, .generation = 5, .root = hashB, .prev = hashA},
       "lineage was retired by a reset", retiredChained},
  });
}

// One history in which the witnessed root moves from hashA at 10 to hashB at 11 and hashC at 13.
// The plain commit of 14 leaves hashC in place, so a chained 15 on hashA is a break and one on
// hashC is accepted.
TEST(ContainWitness, ChainedCommitsRefuseForksAndChainBreaks) {
  const std::string breakAt11 = "chain break at generation 11: previous hash is not the witnessed one";
  const std::string breakAt15 = "chain break at generation 15: previous hash is not the witnessed one";
  play({
      {"first chained commit: nothing to compare prev with", {.generation = 10, .root = hashA, .prev = hashB}, "ok",
       WitnessEntry{.gen = 10, .root = hashA}},
      {"same generation, same root", {.generation = 10, .root = hashA, .prev = hashC}, "ok",
       WitnessEntry{.gen = 10, .root = hashA}},
      {"same generation, another root", {.generation = 10, .root = hashB, .prev = hashA},
       "same generation 10, different content (fork)", WitnessEntry{.gen = 10, .root = hashA}},
      {"next generation on another root", {.generation = 11, .root = hashB, .prev = hashC}, breakAt11,
       WitnessEntry{.gen = 10, .root = hashA}},
      {"next generation on the witnessed root", {.generation = 11, .root = hashB, .prev = hashA}, "ok",
       WitnessEntry{.gen = 11, .root = hashB}},
      {"two above: prev not compared", {.generation = 13, .root = hashC, .prev = hashD}, "ok",
       WitnessEntry{.gen = 13, .root = hashC}},
      {"below", {.generation = 12, .root = hashD, .prev = hashB}, "generation 12 < witnessed 13 (never goes down)",
       WitnessEntry{.gen = 13, .root = hashC}},
      {"a plain commit keeps the old root", {.generation = 14}, "ok", WitnessEntry{.gen = 14, .root = hashC}},
      {"which now stands for generation 14", {.generation = 14, .root = hashD, .prev = hashC},
       "same generation 14, different content (fork)", WitnessEntry{.gen = 14, .root = hashC}},
      {"and the next chained commit builds on it", {.generation = 15, .root = hashD, .prev = hashA}, breakAt15,
       WitnessEntry{.gen = 14, .root = hashC}},
      {"on the old root", {.generation = 15, .root = hashD, .prev = hashC}, "ok",
       WitnessEntry{.gen = 15, .root = hashD}},
  });
}

TEST(ContainWitness, ChainedHashesAreSixtyFourLowerCaseHexDigits) {
  std::string upper = hashD;
  // The cast is needed because std::toupper is undefined for negative values other than EOF.
  // Digits stay as they are, so the text keeps its 64 characters and differs in case alone.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::string root;
    std::string prev;
  };
  // The handler lower-cases what the app sent; a caller that does not is refused.
  const std::vector<Case> refused = {
      {"upper-case root", upper, hashA},
      {"upper-case prev", hashA, upper},
      {"63 digits", hashA.substr(1), hashB},
      {"65 digits", hashA + "a", hashB},
      {"a non-hexadecimal digit", std::string(63, 'a') + "g", hashB},
      {"a non-hexadecimal prev", hashA, std::string(63, 'b') + " "},
      {"empty prev", hashA, ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ContainWitness::applyChain({}, appUID, lineageA, 1, c.root, c.prev), Outcome(Refused{"bad hash"}));
  }
  // The counterpart to the refusals: letters and digits mixed are accepted, and root and prev may
  // even be equal, because a first chained commit has no witnessed root to compare prev with.
  const auto ok = ContainWitness::applyChain({}, appUID, lineageA, 1, hashD, hashD);
  EXPECT_EQ(ok, Outcome(Ok{{{"501", {{lineageA, {.gen = 1, .root = hashD}}}}}}));
}

// Chosen here, the rules leave it open: at the largest generation there is no
// next one, so a chained commit is a re-commit or goes down, never a chain step.
TEST(ContainWitness, TheLargestGenerationHasNoNext) {
  const WitnessEntry atLargest{.gen = largest, .root = hashB};
  // largest - 1 still has a next generation, so prev counts for the step up to largest. For the
  // generation 0 row, a wrapped gen + 1 would equal 0 and the differing prev would bring a chain
  // break; the expected answer is that it goes down. The retiring row passes generation 0 by
  // default, yet largest stays recorded.
  play({
      {"one below the largest", {.generation = largest - 1, .root = hashA, .prev = hashB}, "ok",
       WitnessEntry{.gen = largest - 1, .root = hashA}},
      {"the largest is still its next", {.generation = largest, .root = hashB, .prev = hashC},
       "chain break at generation 18446744073709551615: previous hash is not the witnessed one",
       WitnessEntry{.gen = largest - 1, .root = hashA}},
      {"the largest on the witnessed root", {.generation = largest, .root = hashB, .prev = hashA}, "ok", atLargest},
      {"the largest again: prev not compared", {.generation = largest, .root = hashB, .prev = hashD}, "ok",
       atLargest},
      {"the largest with another root", {.generation = largest, .root = hashC, .prev = hashB},
       "same generation 18446744073709551615, different content (fork)", atLargest},
      {"generation 0 is not its next", {.generation = 0, .root = hashC, .prev = hashD},
       "generation 0 < witnessed 18446744073709551615 (never goes down)", atLargest},
      {"a plain commit", {.generation = largest}, "ok", atLargest},
      {"retiring", {.retire = true}, "ok", WitnessEntry{.gen = largest, .retired = true, .root = hashB}},
  });
}

// Fills one user to the limit, then tries the three kinds of commit on a further lineage and two
// kinds on lineages already there.
TEST(ContainWitness, LineagesPerUserAreLimited) {
  WitnessStore store;
  for (unsigned i = 0; i < ContainWitness::maxLineagesPerUser; ++i) {
    // Lineage i is committed at generation i, which later rows rely on: number 0 can rise to 2,
    // and number 63 keeps 63 when it is retired.
    auto outcome = ContainWitness::apply(std::move(store), appUID, lineageNumber(i), i, false);
    // Has to be an ASSERT: after a refusal the std::get below would throw.
    ASSERT_TRUE(std::holds_alternative<Ok>(outcome)) << i;
    store = std::move(std::get<Ok>(outcome).store);
  }
  const std::string tooMany = "too many lineages for uid 501";
  // Numbering starts at 0, so 64 is the first number not in the store.
  const std::string extra = lineageNumber(64);
  // Uid 502 may take the very lineage refused to uid 501, because lineages are counted per user.
  play({
           {"a 65th lineage", {.lineage = extra, .generation = 1}, tooMany, std::nullopt},
           {"retiring a 65th", {.lineage = extra, .retire = true}, tooMany, std::nullopt},
           {"chaining a 65th", {.lineage = extra, .generation = 1, .root = hashA, .prev = hashB}, tooMany,
            std::nullopt},
           {"one of the first 64", {.lineage = lineageNumber(0), .generation = 2}, "ok", WitnessEntry{.gen = 2}},
           {"retiring one of the first 64", {.lineage = lineageNumber(63), .retire = true}, "ok",
            WitnessEntry{.gen = 63, .retired = true}},
           {"another user", {.lineage = extra, .generation = 1, .uid = 502}, "ok", WitnessEntry{.gen = 1}},
       },
       store);
}

TEST(ContainWitness, UsersAreLimited) {
  WitnessStore store;
  // Uids 1000 to 1255 fill the 256 places, so 2000 is sure to be a new one.
  for (std::uint32_t uid = 1000; uid < 1000 + ContainWitness::maxUsers; ++uid) {
    // The uid serves as the generation too, which is why the row for uid 1255 commits 1255: a
    // lower number would be refused as going down.
    auto outcome = ContainWitness::apply(std::move(store), uid, lineageA, uid, false);
    ASSERT_TRUE(std::holds_alternative<Ok>(outcome)) << uid;
    store = std::move(std::get<Ok>(outcome).store);
  }
  // The last row adds a lineage to a full store and is accepted, because the user limit counts
  // users and uid 1000 is already among them.
  play({
           {"a 257th user", {.generation = 1, .uid = 2000}, "too many users", std::nullopt},
           {"a 257th user retiring", {.retire = true, .uid = 2000}, "too many users", std::nullopt},
           {"a 257th user chaining", {.generation = 1, .root = hashA, .prev = hashB, .uid = 2000}, "too many users",
            std::nullopt},
           {"a user in the store", {.generation = 1255, .uid = 1255}, "ok", WitnessEntry{.gen = 1255}},
           {"a new lineage of a user in the store", {.lineage = lineageB, .generation = 3, .uid = 1000}, "ok",
            WitnessEntry{.gen = 3}},
       },
       store);
}

// Every user at the longest uid text, every lineage chained at the longest
// generation: the largest file the rules can make.
WitnessStore fullStore() {
  WitnessStore store;
  for (std::uint32_t u = 0; u < ContainWitness::maxUsers; ++u) {
    // Counts down from 4294967295 to 4294967040, so the 256 user keys all have ten digits.
    auto& lineages = store[std::to_string(std::numeric_limits<std::uint32_t>::max() - u)];
    for (unsigned i = 0; i < ContainWitness::maxLineagesPerUser; ++i) {
      // Not retired, because "false" is one character longer than "true" in the file.
      lineages[lineageNumber(i)] = {.gen = largest, .retired = false, .root = hashD};
    }
  }
  return store;
}

// Keys sort as text and not as numbers, so "1000" comes before "501". The largest generation must
// appear digit for digit, which a detour through floating point would not give.
TEST(ContainWitnessEncoding, WritesCompactJSONWithKeysSortedAtEveryLevel) {
  const WitnessStore store = {
      {"501", {{lineageA, {.gen = largest, .root = hashD}}, {lineageB, {.gen = 3}}}},
      {"1000", {{lineageB, {.gen = 0, .retired = true}}}},
  };
  const std::string expected =
      R"({"1000":{"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0":{"gen":0,"retired":true}},)"
      R"("501":{"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0":{"gen":3,"retired":false},)"
      R"("6BA7B810-9DAD-41D1-80B4-00C04FD430C8":{"gen":18446744073709551615,"retired":false,"root":")" +
      hashD + R"("}}})";
  const auto encoded = ContainWitness::encode(store);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(text(*encoded), expected);
  EXPECT_EQ(ContainWitness::encode({}), bytes("{}"));
}

// A single key or root is wrong in each store. "4294967296" is 2^32, one more than a uid can hold,
// and "0501" would parse as 501 but be written back differently.
TEST(ContainWitnessEncoding, RefusesStoresThatWouldNotReadBackAsThemselves) {
  struct Case {
    std::string name;
    WitnessStore store;
  };
  const std::vector<Case> cases = {
      {"user key not a number", {{"root", {{lineageA, {.gen = 1}}}}}},
      {"user key with a leading zero", {{"0501", {{lineageA, {.gen = 1}}}}}},
      {"negative user key", {{"-1", {{lineageA, {.gen = 1}}}}}},
      {"user key past 32 bits", {{"4294967296", {{lineageA, {.gen = 1}}}}}},
      {"empty user key", {{"", {{lineageA, {.gen = 1}}}}}},
      {"lineage key in lower case", {{"501", {{lineageALower, {.gen = 1}}}}}},
      {"lineage key not a UUID", {{"501", {{"lineage", {.gen = 1}}}}}},
      {"upper-case root", {{"501", {{lineageA, {.gen = 1, .root = std::string(64, 'A')}}}}}},
      {"short root", {{"501", {{lineageA, {.gen = 1, .root = hashA.substr(1)}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ContainWitness::encode(c.store), std::nullopt);
  }
}

TEST(ContainWitnessEncoding, DecodesWhatItEncodes) {
  // Made by the rules themselves and not by hand, so it also shows that accepted commits give a
  // store that encodes. It covers both ends of the uid range and a retired lineage without a root.
  const WitnessStore played = play({
      {"chained", {.generation = 4, .root = hashA, .prev = hashB}, "ok", WitnessEntry{.gen = 4, .root = hashA}},
      {"retired", {.lineage = lineageB, .retire = true}, "ok", WitnessEntry{.retired = true}},
      {"uid 0", {.generation = largest, .uid = 0}, "ok", WitnessEntry{.gen = largest}},
      {"largest uid", {.generation = 1, .uid = 4294967295}, "ok", WitnessEntry{.gen = 1}},
  });
  const WitnessStore full = fullStore();
  for (const auto& store : {WitnessStore{}, played, full}) {
    SCOPED_TRACE(store.size());
    const auto encoded = ContainWitness::encode(store);
    ASSERT_TRUE(encoded);
    // Ties the limits together: if more users or lineages were allowed, or entries grew longer, a
    // full store that the readers would turn away as too large fails here.
    EXPECT_LE(std::ssize(*encoded), ContainWitness::maxFileBytes);
    EXPECT_EQ(ContainWitness::decode(*encoded), store);
  }
}

// Layouts that encode does not produce but decode must take: blanks, another member order, 3.0 for
// 3, and an unknown member. A user with an empty object stays in the store as a user with no
// lineages.
TEST(ContainWitnessDecoding, ReadsAnyLayoutOfAStore) {
  struct Case {
    std::string name;
    std::string file;
    WitnessStore expected;
  };
  const std::vector<Case> cases = {
      {"empty", "{}", {}},
      {"blanks and unsorted keys",
       " {\n \"501\" : { \"" + lineageA + "\" : { \"retired\" : false , \"root\" : \"" + hashA +
           "\", \"gen\" : 7 } } }\n",
       {{"501", {{lineageA, {.gen = 7, .root = hashA}}}}}},
      {"an integer written as a fraction", R"({"501":{")" + lineageA + R"(":{"gen":3.0,"retired":true}}})",
       {{"501", {{lineageA, {.gen = 3, .retired = true}}}}}},
      {"other members ignored", R"({"501":{")" + lineageA + R"(":{"gen":3,"retired":false,"note":[1]}}})",
       {{"501", {{lineageA, {.gen = 3}}}}}},
      {"a user without lineages", R"({"501":{}})", {{"501", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ContainWitness::decode(bytes(c.file)), c.expected);
  }
}

TEST(ContainWitnessDecoding, DropsWhatNoRuleWrites) {
  const std::string entry = R"({"gen":7,"retired":false})";
  // The generation is 7 in the rows built with this, so the expected entries show that losing a
  // bad root does not lose the generation.
  const auto withRoot = [](const std::string& root) {
    return R"({"501":{")" + lineageA + R"(":{"gen":7,"retired":false,"root":")" + root + R"("}}})";
  };
  struct Case {
    std::string name;
    std::string file;
    WitnessStore expected;
  };
  // A dropped lineage leaves its user behind with an empty map, while a dropped user leaves
  // nothing. Two rows put a good neighbour next to the bad key to show that it survives.
  const std::vector<Case> cases = {
      {"lineage key in lower case", R"({"501":{")" + lineageALower + R"(":)" + entry + "}}", {{"501", {}}}},
      {"lineage key not a UUID", R"({"501":{"x":)" + entry + R"(,")" + lineageB + R"(":)" + entry + "}}",
       {{"501", {{lineageB, {.gen = 7}}}}}},
      {"user key not a number", R"({"me":{")" + lineageA + R"(":)" + entry + R"(},"501":{}})", {{"501", {}}}},
      {"user key with a leading zero", R"({"0501":{")" + lineageA + R"(":)" + entry + "}}", {}},
      {"upper-case root: the generation stays", withRoot(std::string(64, 'A')), {{"501", {{lineageA, {.gen = 7}}}}}},
      {"short root", withRoot(hashA.substr(1)), {{"501", {{lineageA, {.gen = 7}}}}}},
      {"empty root", withRoot(""), {{"501", {{lineageA, {.gen = 7}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ContainWitness::decode(bytes(c.file)), c.expected);
  }
}

TEST(ContainWitnessDecoding, RefusesWhatIsNotAStore) {
  // Wraps an entry in a valid user and a valid lineage, so that the entry alone can be what fails
  // the file.
  const auto withEntry = [](const std::string& entry) { return R"({"501":{")" + lineageA + R"(":)" + entry + "}}"; };
  struct Case {
    std::string name;
    std::string file;
  };
  // 18446744073709551616 is 2^64, one past the largest generation. 1.5 is refused where the layout
  // test accepts 3.0, since it has no integer value. In the last row neither "me" nor "x" would be
  // kept, yet the text generation below them still fails the whole file.
  const std::vector<Case> cases = {
      {"nothing", ""},
      {"not JSON", "witness"},
      {"trailing text", "{} x"},
      {"an array", "[]"},
      {"a user that is not an object", R"({"501":[]})"},
      {"an entry that is not an object", withEntry("5")},
      {"gen missing", withEntry(R"({"retired":false})")},
      {"retired missing", withEntry(R"({"gen":1})")},
      {"negative gen", withEntry(R"({"gen":-1,"retired":false})")},
      {"gen past 64 bits", withEntry(R"({"gen":18446744073709551616,"retired":false})")},
      {"fractional gen", withEntry(R"({"gen":1.5,"retired":false})")},
      {"gen as text", withEntry(R"({"gen":"1","retired":false})")},
      {"gen as a boolean", withEntry(R"({"gen":true,"retired":false})")},
      {"gen null", withEntry(R"({"gen":null,"retired":false})")},
      {"retired as a number", withEntry(R"({"gen":1,"retired":0})")},
      {"retired as text", withEntry(R"({"gen":1,"retired":"false"})")},
      {"root as a number", withEntry(R"({"gen":1,"retired":false,"root":5})")},
      {"root null", withEntry(R"({"gen":1,"retired":false,"root":null})")},
      {"a bad entry under a key that would be dropped", R"({"me":{"x":{"gen":"1","retired":false}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ContainWitness::decode(bytes(c.file)), std::nullopt);
  }
}

// Without root the tests could not create a file owned by uid 0, and the readers would refuse
// whatever they were given.
bool root() { return base::testing::runningUID() == 0; }

TEST(ContainWitnessReaders, GiveOneUsersActiveLineages) {
  if (!root()) GTEST_SKIP() << "needs root: the readers take only files owned by uid 0";
  const base::testing::TempTree tree;
  // User 501 gets an active lineage with a root, an active one at generation 0, a retired one and
  // a key that is no UUID; the last two must not come back. User 502 holds lineageA at another
  // generation, so a mix-up of users would show.
  const std::string file = tree.file(
      "witness.json",
      R"({"501":{)"
      R"("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0":{"gen":2,"retired":true},)"
      R"("00000000-0000-4000-8000-000000000007":{"gen":0,"retired":false},)"
      R"("6BA7B810-9DAD-41D1-80B4-00C04FD430C8":{"gen":5,"retired":false,"root":")" + hashA + R"("},)"
      R"("not-a-uuid":{"gen":8,"retired":false}},)"
      R"("502":{"6BA7B810-9DAD-41D1-80B4-00C04FD430C8":{"gen":9,"retired":false}}})");
  const auto a = *base::parseUUID(lineageA);
  const auto c = *base::parseUUID("00000000-0000-4000-8000-000000000007");
  using Entries = std::map<base::UUID, WitnessEntry>;
  using Generations = std::map<base::UUID, std::uint64_t>;
  // Generation 0 is a witnessed value like any other, so that lineage is listed and not taken for
  // an absent one.
  EXPECT_EQ(ContainWitness::readEntries(501, file), (Entries{{a, {.gen = 5, .root = hashA}}, {c, {.gen = 0}}}));
  EXPECT_EQ(ContainWitness::read(501, file), (Generations{{a, 5}, {c, 0}}));
  EXPECT_EQ(ContainWitness::read(502, file), (Generations{{a, 9}}));
  // An empty map, not nothing: the file was read and decoded, it just has no such user.
  EXPECT_EQ(ContainWitness::read(503, file), Generations{}) << "a user with no record has no lineages";
}

// Almost all the files hold the same valid store, so a refusal comes from the owner, the mode, the
// kind of file or its length. The empty and the garbage file are the exceptions: they pass the
// file checks and fail in decoding.
TEST(ContainWitnessReaders, TrustOnlyARootOwnedFileNoOneElseCanWrite) {
  if (!root()) GTEST_SKIP() << "needs root: the readers take only files owned by uid 0";
  const base::testing::TempTree tree;
  const std::string store = R"({"501":{")" + lineageA + R"(":{"gen":5,"retired":false}}})";
  // Blanks after the JSON text do not change its meaning, so the size is all that varies. `size`
  // must not be below the length of the store, or the subtraction would wrap to a huge count.
  const auto padded = [&](std::int64_t size) {
    return store + std::string(static_cast<std::size_t>(size) - store.size(), ' ');
  };
  tree.folder("dir", 0755);
  tree.file("dir/good", store, 0644);
  tree.file("dir/private", store, 0600);
  tree.file("dir/groupwritable", store, 0664);
  tree.file("dir/otherwritable", store, 0646);
  tree.file("dir/theirs", store, 0644, base::testing::otherUID);
  // Points at a file that is accepted under its own name, so the link itself is what gets refused.
  tree.link("dir/link", tree.path("dir/good"));
  tree.folder("dir/folder", 0755);
  // A plain open of a FIFO for reading waits for a writer, and there is none here, so a reader
  // that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo(tree.path("dir/fifo").c_str(), 0644), 0);
  tree.file("dir/empty", "", 0644);
  tree.file("dir/garbage", "{\"501\":", 0644);
  tree.file("dir/atlimit", padded(ContainWitness::maxFileBytes), 0644);
  // One byte more than the file before it; the pair shows that a file of exactly maxFileBytes is
  // still read.
  tree.file("dir/overlimit", padded(ContainWitness::maxFileBytes + 1), 0644);
  // A folder that anyone can write to, holding a file that passes on its own.
  tree.folder("open", 0777);
  tree.file("open/good", store, 0644);
  struct Case {
    std::string file;
    bool read;
  };
  const std::vector<Case> cases = {
      {"dir/good", true},
      {"dir/private", true},
      {"dir/atlimit", true},
      // Only the file is judged; see the header.
      {"open/good", true},
      {"dir/groupwritable", false},
      {"dir/otherwritable", false},
      {"dir/theirs", false},
      {"dir/link", false},
      {"dir/folder", false},
      {"dir/fifo", false},  // refused, not waited on
      {"dir/absent", false},
      {"dir/empty", false},
      {"dir/garbage", false},
      {"dir/overlimit", false},
  };
  using Generations = std::map<base::UUID, std::uint64_t>;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A refused file must give nothing at all. An empty map would tell the caller that the user
    // has no lineages, which is a different answer.
    const auto expected = c.read ? std::optional(Generations{{*base::parseUUID(lineageA), 5}}) : std::nullopt;
    EXPECT_EQ(ContainWitness::read(501, tree.path(c.file)), expected);
    // The second reader is checked just for having an answer; its contents are compared in the
    // test before.
    EXPECT_EQ(ContainWitness::readEntries(501, tree.path(c.file)).has_value(), c.read);
  }
}

}  // namespace
}  // namespace vek::contain

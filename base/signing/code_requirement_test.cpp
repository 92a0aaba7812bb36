/*
 * Checks the requirement language from both ends: which texts parse, and what the parsed form
 * answers for a given set of facts. A few builder functions supply platform, team, debug and
 * unsigned code, each differing from its neighbour in as little as possible so that a changed
 * answer has one cause. Most tests loop over a table and put the case's name or text in the
 * failure trace. The last ones cover texts that do not parse and very long chains.
 */
#include "base/signing/code_requirement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vek::base {
namespace {

constexpr std::string_view debugEntitlement = "com.apple.security.get-task-allow";
// Joins an anchor, an identifier, a team and a negated entitlement with "and", so failing any one
// of the four fails the whole text.
constexpr std::string_view clientText =
    "anchor apple generic and identifier \"com.vek.app\" and certificate leaf[subject.OU] = \"ABCDE12345\""
    " and !(entitlement[\"com.apple.security.get-task-allow\"] exists)";

// Leaves the team empty, which lets the same facts serve the case of a subject OU clause compared
// with an empty string.
CodeFacts platformCode() { return {.anchor = CodeAnchor::apple, .identifier = "os.init"}; }
CodeFacts teamCode() { return {.anchor = CodeAnchor::appleGeneric, .identifier = "com.vek.app", .team = "ABCDE12345"}; }
// Team code plus one entitlement, so a different answer from teamCode() can only come from the
// entitlement clause.
CodeFacts debugBuild() {
  auto facts = teamCode();
  facts.entitlements.insert(std::string(debugEntitlement));
  return facts;
}
// Keeps the identifier and team of teamCode(), so the missing anchor alone explains why nothing is
// met.
CodeFacts unsignedCode() {
  auto facts = teamCode();
  facts.anchor = CodeAnchor::none;
  return facts;
}

// Zero times gives an empty string. Building the nested texts from maxNesting keeps them at the
// edge if the limit changes.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(CodeRequirementParse, AcceptsTheWholeSubset) {
  // The last entry has 63 parentheses, which puts its clause at depth 63, the deepest that is
  // accepted. The entry "identifier" with an empty string shows that an empty value is still a
  // value.
  const std::vector<std::string> texts = {
      "anchor apple",
      "anchor apple generic",
      "identifier \"com.vek.app\"",
      "identifier = \"com.vek.app\"",
      "identifier \"\"",
      "identifier \"quote \\\" and backslash \\\\\"",
      "certificate leaf[subject.OU] = \"ABCDE12345\"",
      "certificate leaf [ subject.OU ] = \"ABCDE12345\"",
      "entitlement[\"com.apple.security.get-task-allow\"] exists",
      "!anchor apple",
      "! ! anchor apple",
      "((anchor apple))",
      "anchor apple or anchor apple generic and !identifier \"a\"",
      "\t\n anchor apple\r\n",
      std::string(clientText),
      repeated("(", CodeRequirement::maxNesting - 1) + "anchor apple" + repeated(")", CodeRequirement::maxNesting - 1),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(CodeRequirement::parse(text).has_value());
  }
}

TEST(CodeRequirementParse, RefusesEverythingElse) {
  // The first of each pair names the case, since several texts are blank or unreadable in a
  // report. Refusals come from both stages: "anchor apple;" stops in the tokenizer at the
  // semicolon, while "anchor apple AND ..." splits into tokens well and is refused by the parser
  // as leftover words. In the two strings ending in a backslash or an escaped quote, the text runs
  // out at different points of the escape handling. The last two entries meet the depth limit, one
  // through parentheses and one through negations, where the 100000 marks are given up at the 65th
  // level.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"only whitespace", " \t\n"},
      {"open parenthesis left open", "(anchor apple"},
      {"close parenthesis without open", "anchor apple)"},
      {"empty parentheses", "()"},
      {"anchor without a name", "anchor"},
      {"unknown anchor", "anchor trusted"},
      {"trailing word", "anchor apple generic generic"},
      {"trailing clause without operator", "identifier \"a\" identifier \"b\""},
      {"trailing semicolon", "anchor apple;"},
      {"unquoted identifier", "identifier com.vek.app"},
      {"doubled equals", "identifier == \"a\""},
      {"unknown keyword", "info[CFBundleVersion] = \"1\""},
      {"keyword in upper case", "anchor apple AND identifier \"a\""},
      {"abbreviated certificate", "cert leaf[subject.OU] = \"ABCDE12345\""},
      {"other certificate field", "certificate leaf[subject.CN] = \"ABCDE12345\""},
      {"other certificate", "certificate root[subject.OU] = \"ABCDE12345\""},
      {"certificate clause without equals", "certificate leaf[subject.OU] \"ABCDE12345\""},
      {"entitlement without exists", "entitlement[\"a\"]"},
      {"unquoted entitlement", "entitlement[a] exists"},
      {"entitlement value comparison", "entitlement[\"a\"] = \"b\""},
      {"dangling and", "anchor apple and"},
      {"leading or", "or anchor apple"},
      {"doubled or", "anchor apple or or anchor apple"},
      {"lone negation", "!"},
      {"word negation", "not anchor apple"},
      {"symbolic and", "anchor apple && identifier \"a\""},
      {"comment", "anchor apple /* platform */"},
      {"unterminated string", "identifier \"com.vek.app"},
      {"string ending in an escaped quote", "identifier \"com.vek.app\\\""},
      {"string ending in a backslash", "identifier \"com.vek.app\\"},
      {"line-feed escape", "identifier \"a\\nb\""},
      {"hexadecimal escape", "identifier \"\\x41\""},
      {"nesting at the limit",
       repeated("(", CodeRequirement::maxNesting) + "anchor apple" + repeated(")", CodeRequirement::maxNesting)},
      {"hostile negation chain", repeated("!", 100000) + "anchor apple"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // Only the refusal is checked, not the offset or the description, so error wording can change
    // without touching this table.
    EXPECT_FALSE(CodeRequirement::parse(text).has_value()) << text;
  }
}

TEST(CodeRequirementCheck, EachClauseAgainstFacts) {
  struct Case {
    std::string name;
    std::string text;
    CodeFacts facts;
    bool satisfied;
  };
  // Clauses are tried with facts that meet them and facts that do not, because a clause that
  // always answered the same would pass half of the table. The unsigned rows use both a plain
  // clause and a negation: "!anchor apple" would be true for an anchor of none if the nodes were
  // evaluated at all.
  const std::vector<Case> cases = {
      {"maker's anchor, platform code", "anchor apple", platformCode(), true},
      {"maker's anchor, team code", "anchor apple", teamCode(), false},
      {"generic anchor, platform code", "anchor apple generic", platformCode(), true},
      {"generic anchor, team code", "anchor apple generic", teamCode(), true},
      {"identifier", "identifier \"com.vek.app\"", teamCode(), true},
      {"identifier with equals", "identifier = \"com.vek.app\"", teamCode(), true},
      {"other identifier", "identifier \"com.vek.other\"", teamCode(), false},
      {"identifier is case-sensitive", "identifier \"COM.VEK.APP\"", teamCode(), false},
      {"escaped quote in the value", "identifier \"a\\\"b\"",
       CodeFacts{.anchor = CodeAnchor::apple, .identifier = "a\"b"}, true},
      {"team", "certificate leaf[subject.OU] = \"ABCDE12345\"", teamCode(), true},
      {"other team", "certificate leaf[subject.OU] = \"ZZZZZ99999\"", teamCode(), false},
      {"no OU matches not even the empty one", "certificate leaf[subject.OU] = \"\"", platformCode(), false},
      {"entitlement present", "entitlement[\"com.apple.security.get-task-allow\"] exists", debugBuild(), true},
      {"entitlement absent", "entitlement[\"com.apple.security.get-task-allow\"] exists", teamCode(), false},
      {"negation", "!anchor apple", teamCode(), true},
      {"double negation", "!!anchor apple", teamCode(), false},
      {"unsigned code meets no clause", "anchor apple generic", unsignedCode(), false},
      {"unsigned code meets no negation either", "!anchor apple", unsignedCode(), false},
      {"client requirement, release build", std::string(clientText), teamCode(), true},
      {"client requirement, debug build", std::string(clientText), debugBuild(), false},
      {"client requirement, platform code", std::string(clientText), platformCode(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto requirement = CodeRequirement::parse(c.text);
    // An assertion rather than an expectation, because the next line dereferences the result. A
    // failure here ends the test and skips the remaining rows.
    ASSERT_TRUE(requirement.has_value()) << requirement.error().description;
    EXPECT_EQ(requirement->satisfiedBy(c.facts), c.satisfied);
    // Runs the same case through the one-call form, so the two entry points cannot drift apart.
    EXPECT_EQ(satisfiesRequirement(c.text, c.facts), c.satisfied);
  }
}

// Each text reads one way under the language's precedence and the other way under
// any other grouping, for team code with identifier "com.vek.app".
TEST(CodeRequirementCheck, NegationBindsTighterThanAndTighterThanOr) {
  // For team code the com.vek.app identifier is true, while "anchor apple" and the "nope"
  // identifier are false. In the first text that gives true or (false and false), which is true;
  // grouped from the left it would be true and false, which is false.
  const std::vector<std::pair<std::string, bool>> cases = {
      // and over or: true or (false and false), not (true or false) and false
      {"identifier \"com.vek.app\" or anchor apple and identifier \"nope\"", true},
      {"anchor apple and identifier \"nope\" or identifier \"com.vek.app\"", true},
      // ! over and: (not true) and false, not (true and false)
      {"!identifier \"com.vek.app\" and anchor apple", false},
      // ! over or: (not true) or true, not (true or true)
      {"!identifier \"com.vek.app\" or identifier \"com.vek.app\"", true},
      // parentheses decide when written
      {"(identifier \"com.vek.app\" or anchor apple) and identifier \"nope\"", false},
      {"!(identifier \"com.vek.app\" and anchor apple)", true},
  };
  for (const auto& [text, satisfied] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(satisfiesRequirement(text, teamCode()), satisfied);
  }
}

TEST(CodeRequirementCheck, ATextThatDoesNotParseIsMetByNothing) {
  // Platform code meets "anchor apple" by itself, so the false answer comes from the dangling "or"
  // and not from the facts.
  EXPECT_FALSE(satisfiesRequirement("anchor apple or", platformCode()));
  EXPECT_FALSE(satisfiesRequirement("", platformCode()));
}

TEST(CodeRequirementCheck, LongChainsAreCheckedWithoutDeepRecursion) {
  // One anchor clause, 20000 identifier clauses and 20000 conjunctions make 40001 nodes. The depth
  // limit of 64 is not reached, as the parser handles "and" in a loop, and every clause is true so
  // the answer depends on the whole chain.
  std::string text = "anchor apple generic";
  for (int i = 0; i < 20000; ++i) text += " and identifier \"com.vek.app\"";
  EXPECT_TRUE(satisfiesRequirement(text, teamCode()));
}

}  // namespace
}  // namespace vek::base

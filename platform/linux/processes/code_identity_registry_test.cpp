/*
 * Feeds JSON text to parse and compares the outcome with registries and messages written out by
 * hand, then writes registries with entry and text and reads them back. The helpers put the JSON
 * together as plain text and not with the writer under test, so faulty input can be made and the
 * reader is checked apart from the writer. The digest of "abc" ties the two sides together: its
 * hex form stands in the JSON, while the lookups hash the three letters.
 */
#include "platform/linux/processes/code_identity_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vek::platform {
namespace {

using base::CodeAnchor;
using base::CodeFacts;
using base::VEKSHA256;

// SHA-256 of "abc", the standard's first example.
constexpr std::string_view abcHex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Only a view of the text, which must live until parse returns; a temporary made in the same
// expression does.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string registry(const std::string& executables) { return "{\"version\":1,\"executables\":[" + executables + "]}"; }

// `extra` goes in just before the closing brace and has to bring its own leading comma, as in
// ,"hardened":1. Nothing is escaped, so the arguments must be fit to stand inside JSON strings.
std::string entry(std::string_view sha256, std::string_view anchor, std::string_view extra = "") {
  return "{\"sha256\":\"" + std::string(sha256) + "\",\"anchor\":\"" + std::string(anchor) +
         "\",\"identifier\":\"com.vek.app\",\"team\":\"ABCDE12345\",\"entitlements\":[]" + std::string(extra) + "}";
}

TEST(CodeIdentityRegistry, ReadsEveryEntry) {
  const std::string platformHex(64, '0');
  // The second entry lists its entitlements as b, a and is expected as a, b: their order in the
  // file does not matter. Neither entry states the flag or has the debugging entitlement, so both
  // come out hardened.
  const std::string text = registry(
      entry(abcHex, "apple generic") + "," + "{\"sha256\":\"" + platformHex +
      "\",\"anchor\":\"apple\",\"identifier\":\"org.debian.sshd\",\"team\":\"\",\"entitlements\":[\"b\",\"a\"]}");
  const auto parsed = CodeIdentityRegistry::parse(bytes(text));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->executables.size(), 2U);
  EXPECT_EQ(parsed->find(VEKSHA256::hash("abc")),
            (RegisteredCode{{CodeAnchor::appleGeneric, "com.vek.app", "ABCDE12345", {}}, true}));
  EXPECT_EQ(parsed->executables.at(platformHex),
            (RegisteredCode{{CodeAnchor::apple, "org.debian.sshd", "", {"a", "b"}}, true}));
  EXPECT_EQ(parsed->find(VEKSHA256::hash("abd")), std::nullopt);

  const auto empty = CodeIdentityRegistry::parse(bytes(registry("")));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->executables.empty());
}

TEST(CodeIdentityRegistry, OneFaultRefusesTheWholeFile) {
  const std::string good = entry(abcHex, "apple generic");
  // The rows go from the outer object inwards to an entry's members and their values. The wrong
  // digests fail in different ways: substr(1) leaves 63 good digits, while 63 times a and one g
  // has the right length but a bad character. The repeated hash comes with another anchor and is
  // refused all the same, so neither entry wins over the other.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "not JSON: "},
      {"[]", "not an object"},
      {"{\"executables\":[]}", "missing member \"version\""},
      {"{\"version\":1}", "missing member \"executables\""},
      {"{\"version\":2,\"executables\":[]}", "version: not 1"},
      {"{\"version\":\"1\",\"executables\":[]}", "version: not 1"},
      {"{\"version\":1,\"executables\":[],\"comment\":\"x\"}", "unknown member \"comment\""},
      {"{\"version\":1,\"executables\":{}}", "executables: not an array"},
      {registry(good + ",1"), "executables[1]: not an object"},
      {registry(entry(abcHex, "apple generic", ",\"platform\":true")), "executables[0]: unknown member \"platform\""},
      {registry("{\"sha256\":\"" + std::string(abcHex) + "\",\"anchor\":\"apple\",\"identifier\":\"x\",\"team\":\"\"}"),
       "executables[0]: missing member \"entitlements\""},
      {registry(entry("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", "apple")),
       "executables[0]: sha256: not 64 lower-case hexadecimal digits"},
      {registry(entry(abcHex.substr(1), "apple")), "executables[0]: sha256: not 64 lower-case hexadecimal digits"},
      {registry(entry(std::string(63, 'a') + "g", "apple")),
       "executables[0]: sha256: not 64 lower-case hexadecimal digits"},
      {registry(entry(abcHex, "none")), "executables[0]: anchor: unknown anchor \"none\""},
      {registry(entry(abcHex, "Apple")), "executables[0]: anchor: unknown anchor \"Apple\""},
      {registry(entry(abcHex, "apple  generic")), "executables[0]: anchor: unknown anchor \"apple  generic\""},
      {registry("{\"sha256\":\"" + std::string(abcHex) +
                "\",\"anchor\":\"apple\",\"identifier\":\"\",\"team\":\"\",\"entitlements\":[]}"),
       "executables[0]: identifier: not a non-empty string"},
      {registry("{\"sha256\":\"" + std::string(abcHex) +
                "\",\"anchor\":\"apple\",\"identifier\":\"x\",\"team\":null,\"entitlements\":[]}"),
       "executables[0]: team: not a string"},
      {registry("{\"sha256\":\"" + std::string(abcHex) +
                "\",\"anchor\":\"apple\",\"identifier\":\"x\",\"team\":\"\",\"entitlements\":[\"a\",1]}"),
       "executables[0]: entitlements: not an array of strings"},
      {registry(good + "," + entry(abcHex, "apple")), "executables[1]: sha256 listed twice"},
      {registry(entry(abcHex, "apple", ",\"hardened\":1")), "executables[0]: hardened: not true or false"},
      {registry(entry(abcHex, "apple", ",\"hardened\":\"false\"")), "executables[0]: hardened: not true or false"},
  };
  for (const auto& [text, problem] : cases) {
    SCOPED_TRACE(text);
    const auto parsed = CodeIdentityRegistry::parse(bytes(text));
    ASSERT_FALSE(parsed);
    // Only the start is compared, because the JSON parser's own description follows "not JSON: ".
    EXPECT_TRUE(parsed.error().starts_with(problem)) << parsed.error();
  }
}

TEST(CodeIdentityRegistry, AnEntryAsWrittenIsAnEntryAsRead) {
  // The slash and the quotation marks must come out escaped, and the entitlements are given out of
  // order to show that they are written sorted.
  const CodeFacts facts{CodeAnchor::apple, "org/debian \"sshd\"", "ABCDE12345", {"z", "com.vek.x"}};
  const std::string written = CodeIdentityRegistry::entry(VEKSHA256::hash("abc"), facts);
  // No "hardened" is expected here: facts without the debugging entitlement are hardened by
  // default, and that goes unwritten.
  EXPECT_EQ(written,
            "{\"anchor\":\"apple\",\"entitlements\":[\"com.vek.x\",\"z\"],\"identifier\":\"org\\/debian \\\"sshd\\\"\","
            "\"sha256\":\"" +
                std::string(abcHex) + "\",\"team\":\"ABCDE12345\"}");
  const auto parsed = CodeIdentityRegistry::parse(bytes(registry(written)));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->find(VEKSHA256::hash("abc")), RegisteredCode::byDefault(facts));
}

// Without the member an entry is hardened unless it is a debugging build; the
// member is written only where it says otherwise, so older files read the same.
TEST(CodeIdentityRegistry, TheHardenedFlagDefaultsByTheDebuggingEntitlement) {
  const std::string debugging(RegisteredCode::debuggingEntitlement);
  const CodeFacts release{CodeAnchor::appleGeneric, "com.vek.app", "ABCDE12345", {}};
  const CodeFacts debug{CodeAnchor::appleGeneric, "com.vek.app", "ABCDE12345", {debugging}};
  struct Case {
    std::string name;
    std::string extra;  // the member as written, if any
    CodeFacts facts;
    bool hardened;
  };
  // The first two rows leave the flag to the default, the next two go against it, and the last
  // states what would hold anyway.
  const std::vector<Case> cases = {
      {"release build, no member", "", release, true},
      {"debugging build, no member", "", debug, false},
      {"release build said not hardened", ",\"hardened\":false", release, false},
      {"debugging build said hardened", ",\"hardened\":true", debug, true},
      {"release build said hardened", ",\"hardened\":true", release, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string entitlements = "[]";
    if (!c.facts.entitlements.empty()) entitlements = "[\"" + debugging + "\"]";
    const std::string text = registry("{\"sha256\":\"" + std::string(abcHex) +
                                      "\",\"anchor\":\"apple generic\",\"identifier\":\"com.vek.app\",\"team\":"
                                      "\"ABCDE12345\",\"entitlements\":" + entitlements + c.extra + "}");
    const auto parsed = CodeIdentityRegistry::parse(bytes(text));
    ASSERT_TRUE(parsed) << parsed.error();
    const RegisteredCode expected{c.facts, c.hardened};
    EXPECT_EQ(parsed->find(VEKSHA256::hash("abc")), expected);
    const std::string written = CodeIdentityRegistry::entry(VEKSHA256::hash("abc"), expected);
    // Nothing else in these entries contains the word, so finding it means that the member was
    // written. A release build read with "hardened":true loses the member when written, since true
    // is its default; a debugging build said to be hardened keeps it.
    EXPECT_EQ(written.find("hardened") != std::string::npos, c.hardened != RegisteredCode::hardenedByDefault(c.facts))
        << written;
    EXPECT_EQ(CodeIdentityRegistry::parse(bytes(registry(written)))->find(VEKSHA256::hash("abc")), expected);
  }
}

TEST(CodeIdentityRegistry, TheWholeFileAsWrittenIsTheRegistryAsRead) {
  CodeIdentityRegistry written;
  // Without entries the line feed before the closing bracket stays, and the next check makes sure
  // that this form still parses.
  EXPECT_EQ(written.text(), "{\"executables\":[\n],\"version\":1}\n");
  EXPECT_EQ(CodeIdentityRegistry::parse(bytes(written.text())), written);

  // The hash starting with b is put in first, though the one starting with 0 must be written
  // first: the order comes from the hashes, not from the insertion. This entry's flag goes against
  // its default and the other's does not, so reading the text back covers a written member as well
  // as one left out.
  written.executables[std::string(abcHex)] = {{CodeAnchor::appleGeneric, "com.vek.app", "ABCDE12345", {"b", "a"}}, false};
  written.executables[std::string(64, '0')] = {{CodeAnchor::apple, "org.debian \"sh\"", "", {}}, true};
  const std::string text = written.text();
  EXPECT_EQ(text, "{\"executables\":[\n" + CodeIdentityRegistry::entry(VEKSHA256::Digest{}, written.executables.at(std::string(64, '0'))) +
                      ",\n" + CodeIdentityRegistry::entry(VEKSHA256::hash("abc"), written.executables.at(std::string(abcHex))) +
                      "\n],\"version\":1}\n")
      << "one entry to a line, in the order of their hashes";
  EXPECT_EQ(CodeIdentityRegistry::parse(bytes(text)), written);
}

}  // namespace
}  // namespace vek::platform

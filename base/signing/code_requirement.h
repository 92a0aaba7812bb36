// CodeRequirement: the code-signing requirement language, parsed and checked by
// our own code: the part of it that the helpers' texts and the termination rules
// use. Anything outside that part is refused, never guessed at.
//
// Accepted grammar (`!` binds tighter than `and`, which binds tighter than `or`;
// both binary operators group to the left; whitespace separates tokens anywhere):
//   expr    := and ("or" and)*
//   and     := unary ("and" unary)*
//   unary   := "!" unary | primary
//   primary := "(" expr ")" | "anchor" "apple" ["generic"] | "identifier" ["="] STRING
//            | "certificate" "leaf" "[" "subject.OU" "]" "=" STRING
//            | "entitlement" "[" STRING "]" "exists"
//   STRING  := '"' characters '"', where \" stands for a quote and \\ for a backslash;
//              any other backslash, and a missing closing quote, is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace vek::base {

// Who vouches for a piece of code.
enum class CodeAnchor : std::uint8_t {
  none,          // nobody: unsigned code
  appleGeneric,  // a certificate that chains to the OS maker's certification authority
  apple,         // the OS maker itself: platform code
};

// What is known of one piece of code, the input of a requirement check.
struct CodeFacts {
  CodeAnchor anchor = CodeAnchor::none;
  std::string identifier;  // the signing identifier
  std::string team;        // the leaf certificate's subject OU; empty when it has none
  std::set<std::string> entitlements;

  friend bool operator==(const CodeFacts&, const CodeFacts&) = default;
};

struct CodeRequirementError {
  std::size_t offset = 0;  // byte offset in the text where parsing stopped
  std::string description;

  friend bool operator==(const CodeRequirementError&, const CodeRequirementError&) = default;
};

class CodeRequirement {
 public:
  // Parentheses and negations nested deeper than this are refused, so a hostile
  // text cannot exhaust the stack.
  static constexpr std::size_t maxNesting = 64;

  // The requirement when the whole of `text` is one expression of the grammar
  // above; else where and why it is not.
  [[nodiscard]] static Expected<CodeRequirement, CodeRequirementError> parse(std::string_view text);

  // True when code with `facts` meets the requirement. Code without an anchor is
  // unsigned and fails before any clause is looked at, so it satisfies nothing,
  // not even a requirement made only of negations. `anchor apple generic` is also
  // met by the OS maker's own code; a subject OU clause never matches code whose
  // certificate has no OU.
  [[nodiscard]] bool satisfiedBy(const CodeFacts& facts) const;

  friend bool operator==(const CodeRequirement&, const CodeRequirement&) = default;

 private:
  enum class Kind : std::uint8_t {
    anchorApple,
    anchorAppleGeneric,
    identifier,
    leafOU,
    entitlement,
    negation,
    conjunction,
    disjunction
  };
  struct Node {
    Kind kind = Kind::anchorApple;
    std::string text;         // the clause's string
    std::uint32_t left = 0;   // operand index (negation, conjunction, disjunction)
    std::uint32_t right = 0;  // second operand index (conjunction, disjunction)

    friend bool operator==(const Node&, const Node&) = default;
  };
  friend class RequirementParser;

  // Children always precede their parent and the root is last, so checking is one
  // pass in order, without recursion however long a chain of `and`s is.
  std::vector<Node> nodes_;
};

// True when `text` parses and code with `facts` meets it; a text that does not
// parse is met by nothing.
[[nodiscard]] bool satisfiesRequirement(std::string_view text, const CodeFacts& facts);

}  // namespace vek::base

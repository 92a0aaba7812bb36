/*
 * Turns requirement text into a flat list of nodes and evaluates that list against the facts of
 * one piece of code. The text is first split into tokens; a recursive descent parser then consumes
 * them left to right and appends operands before the operator that uses them, so the root lands
 * last. Checking is a single forward loop in which an operator reads results already computed at
 * lower indexes. A failure at either stage comes back as a byte offset with a description, and no
 * partial list leaves the parser.
 */
#include "base/signing/code_requirement.h"

#include <optional>
#include <utility>

namespace vek::base {

namespace {

enum class TokenKind : std::uint8_t { word, string, open, close, openBracket, closeBracket, equals, bang, end };

struct Token {
  TokenKind kind = TokenKind::end;
  std::string text;  // a word as written, a string with its escapes resolved
  std::size_t offset = 0;
};

// Plain range checks keep the language ASCII-only and independent of the locale. A byte of 0x80 or
// above is neither letter, digit nor space, so it is refused outside a string.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The token of a one-character mark; none for any other character.
std::optional<TokenKind> punctuation(char c) {
  switch (c) {
    case '(':
      return TokenKind::open;
    case ')':
      return TokenKind::close;
    case '[':
      return TokenKind::openBracket;
    case ']':
      return TokenKind::closeBracket;
    case '=':
      return TokenKind::equals;
    case '!':
      return TokenKind::bang;
    default:
      return std::nullopt;
  }
}

// Splits the whole text into tokens, ending with one `end` token.
Expected<std::vector<Token>, CodeRequirementError> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (true) {
    while (i < text.size() && isSpace(text[i])) ++i;
    const std::size_t start = i;
    // The end token takes the text's length as its offset, so an error at the end still has a
    // position: "anchor apple" gives words at 0 and 7 and the end at 12.
    if (i == text.size()) {
      tokens.push_back({TokenKind::end, "", start});
      return tokens;
    }
    const char c = text[i];
    if (const auto mark = punctuation(c)) {
      tokens.push_back({*mark, std::string(1, c), start});
      ++i;
      continue;
    }
    if (c == '"') {
      std::string value;
      ++i;
      while (true) {
        // Reports where the string opened, not where the text ran out, so the error points at the
        // quote that has no partner.
        if (i == text.size()) return Unexpected(CodeRequirementError{start, "unterminated string"});
        const char d = text[i++];
        if (d == '"') break;
        if (d == '\\') {
          if (i == text.size()) return Unexpected(CodeRequirementError{start, "unterminated string"});
          const char escaped = text[i];
          if (escaped != '"' && escaped != '\\') {
            // i already stands on the character after the backslash, so i - 1 is the backslash
            // itself. If the text is identifier "a\nb" with a real backslash, the quote is at 11
            // and the reported offset is 13.
            return Unexpected(CodeRequirementError{i - 1, std::string("unknown escape \\") + escaped});
          }
          value += escaped;
          ++i;
          continue;
        }
        value += d;
      }
      tokens.push_back({TokenKind::string, std::move(value), start});
      continue;
    }
    if (isLetter(c)) {
      // A dot belongs to a word so that subject.OU arrives as one token. An unquoted com.vek.app
      // is one word too, and is refused later, where the parser wants a string.
      while (i < text.size() && (isLetter(text[i]) || isDigit(text[i]) || text[i] == '.' || text[i] == '_')) {
        ++i;
      }
      tokens.push_back({TokenKind::word, std::string(text.substr(start, i - start)), start});
      continue;
    }
    return Unexpected(CodeRequirementError{start, std::string("unexpected character '") + c + "'"});
  }
}

}  // namespace

// Recursive descent over the tokens, appending nodes children first.
class RequirementParser {
 public:
  explicit RequirementParser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  Expected<CodeRequirement, CodeRequirementError> run() {
    if (peek().kind == TokenKind::end) return fail("empty requirement");
    // A production that returns false has recorded its reason through failed(), so error_ holds a
    // value here. A new production must do the same, since dereferencing an empty optional is
    // undefined.
    if (!expression(0)) return Unexpected(std::move(*error_));
    // An expression can end before the text does: the second "generic" in "anchor apple generic
    // generic" is left over and caught here.
    if (peek().kind != TokenKind::end) return fail("unexpected \"" + peek().text + "\" after the requirement");
    return std::move(result_);
  }

 private:
  using Kind = CodeRequirement::Kind;
  using Node = CodeRequirement::Node;

  const Token& peek() const { return tokens_[position_]; }
  // Stays on the end token instead of moving past it, so peek() is in bounds however much has been
  // consumed.
  const Token& take() { return tokens_[position_ == tokens_.size() - 1 ? position_ : position_++]; }
  // The kind is compared as well, so a quoted "and" remains a string and cannot act as an
  // operator.
  bool atWord(std::string_view word) const { return peek().kind == TokenKind::word && peek().text == word; }

  Unexpected<CodeRequirementError> fail(std::string description) {
    return Unexpected(CodeRequirementError{peek().offset, std::move(description)});
  }
  // Keeps the first error recorded, and returns false so that a production can record and give up
  // in one statement.
  bool failed(std::string description) {
    if (!error_) error_ = CodeRequirementError{peek().offset, std::move(description)};
    return false;
  }

  std::uint32_t add(Node node) {
    result_.nodes_.push_back(std::move(node));
    return static_cast<std::uint32_t>(result_.nodes_.size() - 1);
  }
  // The root of the subexpression just parsed, as a production appends its own root last. Call it
  // only after one has succeeded; with no nodes the subtraction would wrap.
  std::uint32_t last() const { return static_cast<std::uint32_t>(result_.nodes_.size() - 1); }

  bool expect(TokenKind kind, std::string_view what) {
    if (peek().kind != kind) return failed("expected " + std::string(what));
    take();
    return true;
  }
  bool expectWord(std::string_view word) {
    if (!atWord(word)) return failed("expected \"" + std::string(word) + "\"");
    take();
    return true;
  }
  std::optional<std::string> string() {
    if (peek().kind != TokenKind::string) {
      failed("expected a quoted string");
      return std::nullopt;
    }
    return take().text;
  }

  bool expression(std::size_t depth) {
    if (!conjunction(depth)) return false;
    while (atWord("or")) {
      take();
      // Must be read before the right side is parsed, because that appends nodes and moves last().
      // Three clauses joined by "or" become 0, 1, 2 = (0, 1), 3, 4 = (2, 3), which is the grouping
      // to the left.
      const std::uint32_t left = last();
      if (!conjunction(depth)) return false;
      add({Kind::disjunction, "", left, last()});
    }
    return true;
  }

  bool conjunction(std::size_t depth) {
    if (!unary(depth)) return false;
    while (atWord("and")) {
      take();
      const std::uint32_t left = last();
      if (!unary(depth)) return false;
      add({Kind::conjunction, "", left, last()});
    }
    return true;
  }

  bool unary(std::size_t depth) {
    // Each "(" or "!" adds one level, while chains of "and" and "or" loop at the same depth. A
    // clause inside 63 parentheses is at depth 63 and passes; a 64th is refused.
    if (depth >= CodeRequirement::maxNesting) return failed("nested too deeply");
    if (peek().kind == TokenKind::bang) {
      take();
      if (!unary(depth + 1)) return false;
      add({Kind::negation, "", last(), 0});
      return true;
    }
    return primary(depth);
  }

  bool primary(std::size_t depth) {
    const Token& token = peek();
    if (token.kind == TokenKind::open) {
      take();
      // Parentheses leave no node behind; they only shape the order of the others, so "((anchor
      // apple))" compares equal to "anchor apple".
      return expression(depth + 1) && expect(TokenKind::close, "\")\"");
    }
    if (token.kind != TokenKind::word) return failed("expected a clause");
    if (atWord("anchor")) {
      take();
      if (!expectWord("apple")) return false;
      if (atWord("generic")) {
        take();
        add({Kind::anchorAppleGeneric});
      } else {
        add({Kind::anchorApple});
      }
      return true;
    }
    if (atWord("identifier")) {
      take();
      if (peek().kind == TokenKind::equals) take();
      return clause(Kind::identifier);
    }
    if (atWord("certificate")) {
      take();
      if (!expectWord("leaf") || !expect(TokenKind::openBracket, "\"[\"") || !expectWord("subject.OU") ||
          !expect(TokenKind::closeBracket, "\"]\"") || !expect(TokenKind::equals, "\"=\"")) {
        return false;
      }
      return clause(Kind::leafOU);
    }
    if (atWord("entitlement")) {
      take();
      if (!expect(TokenKind::openBracket, "\"[\"")) return false;
      auto name = string();
      if (!name || !expect(TokenKind::closeBracket, "\"]\"") || !expectWord("exists")) return false;
      add({Kind::entitlement, std::move(*name)});
      return true;
    }
    return failed("unknown word \"" + token.text + "\"");
  }

  bool clause(Kind kind) {
    auto value = string();
    if (!value) return false;
    add({kind, std::move(*value)});
    return true;
  }

  std::vector<Token> tokens_;
  std::size_t position_ = 0;
  CodeRequirement result_;
  std::optional<CodeRequirementError> error_;
};

Expected<CodeRequirement, CodeRequirementError> CodeRequirement::parse(std::string_view text) {
  auto tokens = tokenize(text);
  if (!tokens) return Unexpected(std::move(tokens).error());
  return RequirementParser(*std::move(tokens)).run();
}

bool CodeRequirement::satisfiedBy(const CodeFacts& facts) const {
  // The empty check covers a default-constructed requirement, which has no root for met.back() to
  // read.
  if (facts.anchor == CodeAnchor::none || nodes_.empty()) return false;
  std::vector<bool> met(nodes_.size());
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const Node& node = nodes_[i];
    switch (node.kind) {
      case Kind::anchorApple:
        met[i] = facts.anchor == CodeAnchor::apple;
        break;
      case Kind::anchorAppleGeneric:
        met[i] = facts.anchor == CodeAnchor::appleGeneric || facts.anchor == CodeAnchor::apple;
        break;
      case Kind::identifier:
        met[i] = facts.identifier == node.text;
        break;
      case Kind::leafOU:
        // Two empty strings would compare equal, hence the first test. The clause is then merely
        // false, so its negation is met by anchored code without an OU.
        met[i] = !facts.team.empty() && facts.team == node.text;
        break;
      case Kind::entitlement:
        met[i] = facts.entitlements.contains(node.text);
        break;
      case Kind::negation:
        // Operands sit at lower indexes, so their results are final by now. For "!!anchor apple"
        // and team code the list goes false, true, false.
        met[i] = !met[node.left];
        break;
      case Kind::conjunction:
        met[i] = met[node.left] && met[node.right];
        break;
      case Kind::disjunction:
        met[i] = met[node.left] || met[node.right];
        break;
    }
  }
  return met.back();
}

bool satisfiesRequirement(std::string_view text, const CodeFacts& facts) {
  const auto requirement = CodeRequirement::parse(text);
  return requirement && requirement->satisfiedBy(facts);
}

}  // namespace vek::base

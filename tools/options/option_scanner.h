// OptionScanner: the one reading of a command line shared by every tool, so that
// a missing value, an unknown word and an option given twice read the same in
// each of them. A tool names the options it takes; the scanner walks the words in
// order and hands over each option with its value, or each other word, and the
// tool decides what they mean and what goes together.
#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/number.h"

namespace vek::tools {

// One option a tool takes, by its name as typed ("--load", "-h").
struct Option {
  enum class Takes : std::uint8_t {
    nothing,  // a flag; saying it again says the same, so it is never "given twice"
    value,    // the next word, whatever it is; none left: "--live needs a value"
    file,     // the next word, unless it is empty or begins with "--" (a forgotten
              // file before the next option): "--load needs a file"
  };
  std::string_view name;
  Takes takes = Takes::nothing;
  // A value option given again hands over each value in turn; else the second is
  // refused: "--load given twice".
  bool repeatable = false;
};

// How the words that are not options are told apart, beyond the options themselves.
struct ScanRules {
  static constexpr std::size_t anyNumber = std::numeric_limits<std::size_t>::max();

  // A word beginning so that is none of the options is refused: "unexpected argument: --verbose".
  std::string_view optionPrefix = "-";
  // The other words (positional ones) allowed; one more is refused alike: "unexpected argument: b.pcap".
  std::size_t positionals = 0;
  // "--name=value" as well as "--name value", for value options; "--flag=x" is an
  // unexpected argument.
  bool inlineValues = false;
  // "--" is no option but makes every later word positional.
  bool endMarker = false;
};

// One step of the scan: an option with its value, or a positional word.
struct ScannedWord {
  std::string_view name;   // the option's name; empty for a positional word
  std::string_view value;  // the option's value ("" for a flag), or the positional word

  [[nodiscard]] bool positional() const { return name.empty(); }
  friend bool operator==(const ScannedWord&, const ScannedWord&) = default;
};

class OptionScanner {
 public:
  // `words` (program name excluded) must outlive the scanner: what it hands over views them.
  OptionScanner(std::span<const std::string_view> words, std::vector<Option> options, ScanRules rules = {});

  [[nodiscard]] bool done() const { return at_ == words_.size(); }

  // The next option or positional word, or why the words cannot be read; only
  // while not done. After a refusal the scan is over.
  [[nodiscard]] base::Expected<ScannedWord, std::string> next();

  // From the next word on, these options and rules instead, as a subcommand has
  // its own; what was given before still counts towards "given twice".
  void switchTo(std::vector<Option> options, ScanRules rules);

 private:
  void passEndMarker();
  [[nodiscard]] base::Expected<ScannedWord, std::string> read();
  [[nodiscard]] const Option* find(std::string_view name) const;
  [[nodiscard]] base::Expected<ScannedWord, std::string> positional(std::string_view word);
  [[nodiscard]] base::Expected<ScannedWord, std::string> refuse(std::string reason);

  std::span<const std::string_view> words_;
  std::vector<Option> options_;
  ScanRules rules_;
  std::size_t at_ = 0;
  std::size_t positionalsSeen_ = 0;
  bool optionsEnded_ = false;
  std::vector<std::string_view> given_;  // value options given so far
};

// The refusal of a word a tool cannot place, worded as the scanner words it.
[[nodiscard]] std::string unexpectedArgument(std::string_view word);

// `value` as a T, read by base::number (the whole text, in T's range), finite if
// T is floating, and accepted by `fits`; else "not WHAT: VALUE", as in "not a
// number of seconds: -1".
template <typename T>
  requires std::integral<T> || std::floating_point<T>
[[nodiscard]] base::Expected<T, std::string> numberValue(std::string_view value, std::string_view what,
                                                         bool (*fits)(T) = nullptr) {
  const auto number = base::number<T>(value);
  bool good = number.has_value() && (fits == nullptr || fits(*number));
  if constexpr (std::floating_point<T>) good = good && std::isfinite(*number);
  if (!good) return base::Unexpected("not " + std::string(what) + ": " + std::string(value));
  return *number;
}

}  // namespace vek::tools

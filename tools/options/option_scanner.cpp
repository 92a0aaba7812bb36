/*
 * Reads argument words from left to right, each next() giving an option with its value or a
 * positional word. at_ is the shared position, and next() may be called only while words remain. A
 * refusal moves at_ to the end, so the first error finishes the scan. switchTo() changes options
 * and rules midway but keeps the position, the positional count and the options already given.
 */
#include "tools/options/option_scanner.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace vek::tools {

OptionScanner::OptionScanner(std::span<const std::string_view> words, std::vector<Option> options, ScanRules rules)
    : words_(words), options_(std::move(options)), rules_(rules) {
  passEndMarker();
}

void OptionScanner::switchTo(std::vector<Option> options, ScanRules rules) {
  options_ = std::move(options);
  rules_ = rules;
  passEndMarker();
}

// Taken as soon as it is next, so that a trailing "--" leaves the scan done.
void OptionScanner::passEndMarker() {
  // Only the first "--" is taken; a later one is a positional word.
  if (rules_.endMarker && !optionsEnded_ && at_ < words_.size() && words_[at_] == "--") {
    optionsEnded_ = true;
    ++at_;
  }
}

// The pointer leads into options_ and is void after switchTo().
const Option* OptionScanner::find(std::string_view name) const {
  const auto found = std::ranges::find(options_, name, &Option::name);
  return found == options_.end() ? nullptr : &*found;
}

base::Expected<ScannedWord, std::string> OptionScanner::refuse(std::string reason) {
  at_ = words_.size();
  return base::Unexpected(std::move(reason));
}

base::Expected<ScannedWord, std::string> OptionScanner::positional(std::string_view word) {
  if (positionalsSeen_ == rules_.positionals) return refuse(unexpectedArgument(word));
  ++positionalsSeen_;
  return ScannedWord{.value = word};
}

base::Expected<ScannedWord, std::string> OptionScanner::next() {
  auto word = read();
  if (word) passEndMarker();
  return word;
}

base::Expected<ScannedWord, std::string> OptionScanner::read() {
  const std::string_view word = words_[at_++];
  if (optionsEnded_ || !word.starts_with(rules_.optionPrefix)) return positional(word);
  const Option* option = find(word);
  std::optional<std::string_view> value;
  // The whole word is tried first. Then "--count=10" splits at the first "=", so a value may
  // itself contain one.
  if (option == nullptr && rules_.inlineValues) {
    const auto equals = word.find('=');
    if (equals != std::string_view::npos) {
      option = find(word.substr(0, equals));
      value = word.substr(equals + 1);
    }
  }
  if (option == nullptr || (value && option->takes == Option::Takes::nothing)) {
    return refuse(unexpectedArgument(word));
  }
  if (option->takes == Option::Takes::nothing) return ScannedWord{.name = option->name};

  // The next word is taken even if it looks like an option; only a file option turns that down, as
  // a missing file.
  if (!value && at_ < words_.size()) value = words_[at_++];
  if (option->takes == Option::Takes::file && value && (value->empty() || value->starts_with("--"))) value.reset();
  if (!value) {
    return refuse(std::string(option->name) + (option->takes == Option::Takes::file ? " needs a file" : " needs a value"));
  }
  // Switches have returned above, so repeating one is no error.
  if (!option->repeatable) {
    if (std::ranges::find(given_, option->name) != given_.end()) return refuse(std::string(option->name) + " given twice");
    given_.push_back(option->name);
  }
  return ScannedWord{.name = option->name, .value = *value};
}

std::string unexpectedArgument(std::string_view word) { return "unexpected argument: " + std::string(word); }

}  // namespace vek::tools

/*
 * Turns the words after the program name into an Options, a Help or a UsageError. One table of
 * forms drives both the usage text and the options a subcommand accepts. parseOptions scans with a
 * small common set until the first positional names a subcommand, then switches the scanner to
 * that form's options. Values are gathered by option name first and checked after the scan, so
 * options may come in any order.
 */
#include "tools/codesign/options.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>
#include <vector>

#include "tools/options/option_scanner.h"

namespace vek::tools::codesign {

namespace {

using base::Unexpected;

using Takes = Option::Takes;

struct SubcommandForm {
  Subcommand subcommand;
  std::string_view name;
  std::string_view synopsis;
  // The options it takes, each once unless repeatable.
  std::vector<Option> options;
};

// parseOptions keeps a pointer into this table across its scan and compares iterators from
// separate calls, so it must be one static object returned by reference.
const std::array<SubcommandForm, 4>& forms() {
  static const std::array<SubcommandForm, 4> table = {{
      {Subcommand::add,
       "add",
       "add EXE --identifier ID --team TEAM [--anchor generic|apple] [--entitlement KEY]... [--hardened yes|no] "
       "[--registry FILE]",
       {{"--identifier", Takes::value},
        {"--team", Takes::value},
        {"--anchor", Takes::value},
        {"--hardened", Takes::value},
        {"--registry", Takes::value},
        {"--entitlement", Takes::value, true}}},
      {Subcommand::remove, "remove", "remove EXE [--registry FILE]", {{"--registry", Takes::value}}},
      {Subcommand::show,
       "show",
       "show (EXE | --pid N) [--registry FILE]",
       {{"--pid", Takes::value}, {"--registry", Takes::value}}},
      {Subcommand::check,
       "check",
       "check --requirement TEXT (EXE | --pid N) [--registry FILE]",
       {{"--requirement", Takes::value}, {"--pid", Takes::value}, {"--registry", Takes::value}}},
  }};
  return table;
}

// Takes a copy, so the form's own list in the static table stays without the help options.
std::vector<Option> withHelp(std::vector<Option> options) {
  options.insert(options.end(), {{"--help"}, {"-h"}});
  return options;
}

bool hasControlCharacter(std::string_view text) {
  // Plain char may be signed: the UTF-8 byte 0xC3 would then be -61 and count as below 0x20. The
  // cast keeps non-ASCII names acceptable.
  return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A name to register must read back as written, in a requirement text and in the
// file alike.
std::optional<std::string> nameProblem(std::string_view option, const std::string& value, bool mayBeEmpty) {
  // The option's name leads the reason, e.g. "--identifier: must not be empty".
  if (!mayBeEmpty && value.empty()) return std::string(option) + ": must not be empty";
  if (hasControlCharacter(value)) return std::string(option) + ": contains a control character";
  return std::nullopt;
}


using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

std::optional<std::string> single(const Values& values, std::string_view name) {
  const auto found = values.find(name);
  if (found == values.end()) return std::nullopt;
  // front() needs a non-empty list. That holds because parseOptions creates a key only while
  // appending a value to it.
  return found->second.front();
}

}  // namespace

std::string usage(std::optional<Subcommand> subcommand) {
  std::string text;
  for (const auto& form : forms()) {
    if (subcommand && form.subcommand != *subcommand) continue;
    // Tests the text, not the loop position, so a single form from the middle of the table still
    // gets the heading. The seven spaces match the width of "usage: ", lining up the later forms.
    text += text.empty() ? "usage: " : "       ";
    text += "vek-codesign ";
    text += form.synopsis;
    text += '\n';
  }
  return text;
}

base::Expected<Command, UsageError> parseOptions(std::span<const std::string> arguments, std::string_view defaultRegistry) {
  // Views into the caller's strings, which must stay alive while the scanner runs.
  const std::vector<std::string_view> words(arguments.begin(), arguments.end());
  // Only the registry may be named before the subcommand: it is common to all.
  OptionScanner scanner(words, withHelp({{"--registry", Takes::value}}), {.positionals = 1, .inlineValues = true});
  // Null until the subcommand has been read; it decides how errors are worded, which usage help
  // shows and what a positional means.
  const SubcommandForm* named = nullptr;
  // Captures named by reference, so the same call adapts as the scan goes on: "missing --team"
  // becomes "add: missing --team" with the usage of add, while an error before the subcommand gets
  // the usage of all.
  const auto fail = [&](std::string reason) {
    if (named == nullptr) return Unexpected(UsageError{std::move(reason), {}});
    return Unexpected(UsageError{std::string(named->name) + ": " + std::move(reason), named->subcommand});
  };
  Values values;
  std::vector<std::string> positional;
  while (!scanner.done()) {
    const auto word = scanner.next();
    if (!word) return fail(word.error());
    // Returns at once, before the checks for required options, so "add --help" works without EXE
    // or --identifier.
    if (word->name == "--help" || word->name == "-h") {
      return Command(Help{named == nullptr ? std::nullopt : std::optional(named->subcommand)});
    }
    if (!word->positional()) {
      // Appends rather than assigns, so repeated --entitlement values are all kept in the order
      // given.
      values[std::string(word->name)].emplace_back(word->value);
    } else if (named != nullptr) {
      positional.emplace_back(word->value);
    } else {
      const auto found = std::ranges::find(forms(), word->value, &SubcommandForm::name);
      if (found == forms().end()) return fail("unknown subcommand " + std::string(word->value));
      named = &*found;
      // From here the subcommand's own options are known. Any number of positionals is let through
      // so that the check after the loop can name the surplus one.
      scanner.switchTo(withHelp(named->options),
                       {.positionals = ScanRules::anyNumber, .inlineValues = true, .endMarker = true});
    }
  }
  if (named == nullptr) return fail("missing subcommand");
  const SubcommandForm& form = *named;

  Options options{.subcommand = form.subcommand,
                  .registry = single(values, "--registry").value_or(std::string(defaultRegistry))};
  // Checked after the default is filled in, so an empty default is refused like an empty argument.
  if (options.registry.empty()) return fail("--registry: must not be empty");

  if (positional.size() > 1) return fail("one target only, not also " + positional[1]);
  const auto pid = single(values, "--pid");
  // Comes before the number is parsed, so giving both is reported as such even when the id is
  // malformed.
  if (pid && !positional.empty()) return fail("either EXE or --pid, not both");
  if (pid) {
    const auto number = numberValue<std::int64_t>(*pid, "a number");
    if (!number) return fail("--pid: " + number.error());
    options.target = ProcessID{*number};
  } else if (!positional.empty()) {
    options.target = positional.front();
  } else {
    // The forms of add and remove have no --pid, so their message must not suggest it.
    return fail(form.subcommand == Subcommand::show || form.subcommand == Subcommand::check ? "missing EXE or --pid"
                                                                                             : "missing EXE");
  }

  if (form.subcommand == Subcommand::check) {
    auto requirement = single(values, "--requirement");
    if (!requirement) return fail("missing --requirement");
    options.requirement = *std::move(requirement);
  }
  if (form.subcommand == Subcommand::add) {
    auto identifier = single(values, "--identifier");
    auto team = single(values, "--team");
    // Missing and empty are different cases: an absent --team fails here, while an empty one goes
    // on to the next check.
    if (!identifier) return fail("missing --identifier");
    if (!team) return fail("missing --team");
    if (auto problem = nameProblem("--identifier", *identifier, false)) return fail(*std::move(problem));
    // An empty team stands for a certificate without one, as platform code has.
    if (auto problem = nameProblem("--team", *team, true)) return fail(*std::move(problem));
    const std::string anchor = single(values, "--anchor").value_or("generic");
    if (anchor != "generic" && anchor != "apple") return fail("--anchor: generic or apple, not " + anchor);
    // Replaces the whole of facts, so it must stay ahead of the loop that inserts entitlements.
    options.facts = {.anchor = anchor == "apple" ? base::CodeAnchor::apple : base::CodeAnchor::appleGeneric,
                     .identifier = *std::move(identifier),
                     .team = *std::move(team)};
    if (const auto hardened = single(values, "--hardened")) {
      if (*hardened != "yes" && *hardened != "no") return fail("--hardened: yes or no, not " + *hardened);
      options.hardened = *hardened == "yes";
    }
    if (const auto found = values.find("--entitlement"); found != values.end()) {
      for (const auto& key : found->second) {
        // One bad key fails the whole command; the keys inserted before it go with the local
        // options.
        if (auto problem = nameProblem("--entitlement", key, false)) return fail(*std::move(problem));
        options.facts.entitlements.insert(key);
      }
    }
  }
  return Command(std::move(options));
}

}  // namespace vek::tools::codesign

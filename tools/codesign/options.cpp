#include "tools/codesign/options.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <utility>
#include <vector>

#include "base/number.h"

namespace vek::tools::codesign {

namespace {

using base::Unexpected;

struct SubcommandForm {
  Subcommand subcommand;
  std::string_view name;
  std::string_view synopsis;
  // The options it takes, each once unless repeatable.
  std::vector<std::string_view> options;
  std::vector<std::string_view> repeatable;
};

const std::array<SubcommandForm, 4>& forms() {
  static const std::array<SubcommandForm, 4> table = {{
      {Subcommand::add,
       "add",
       "add EXE --identifier ID --team TEAM [--anchor generic|apple] [--entitlement KEY]... [--hardened yes|no] "
       "[--registry FILE]",
       {"--identifier", "--team", "--anchor", "--hardened", "--registry"},
       {"--entitlement"}},
      {Subcommand::remove, "remove", "remove EXE [--registry FILE]", {"--registry"}, {}},
      {Subcommand::show, "show", "show (EXE | --pid N) [--registry FILE]", {"--pid", "--registry"}, {}},
      {Subcommand::check,
       "check",
       "check --requirement TEXT (EXE | --pid N) [--registry FILE]",
       {"--requirement", "--pid", "--registry"},
       {}},
  }};
  return table;
}

bool isOption(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

bool hasControlCharacter(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A name to register must read back as written, in a requirement text and in the
// file alike.
std::optional<std::string> nameProblem(std::string_view option, const std::string& value, bool mayBeEmpty) {
  if (!mayBeEmpty && value.empty()) return std::string(option) + ": must not be empty";
  if (hasControlCharacter(value)) return std::string(option) + ": contains a control character";
  return std::nullopt;
}


using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

std::optional<std::string> single(const Values& values, std::string_view name) {
  const auto found = values.find(name);
  if (found == values.end()) return std::nullopt;
  return found->second.front();
}

}  // namespace

std::string usage(std::optional<Subcommand> subcommand) {
  std::string text;
  for (const auto& form : forms()) {
    if (subcommand && form.subcommand != *subcommand) continue;
    text += text.empty() ? "usage: " : "       ";
    text += "vek-codesign ";
    text += form.synopsis;
    text += '\n';
  }
  return text;
}

base::Expected<Command, UsageError> parseOptions(std::span<const std::string> arguments, std::string_view defaultRegistry) {
  Values values;
  std::size_t at = 0;
  // Only the registry may be named before the subcommand: it is common to all.
  while (at < arguments.size() && isOption(arguments[at])) {
    const std::string& word = arguments[at];
    if (word == "--help" || word == "-h") return Command(Help{});
    const bool inlineValue = word.starts_with("--registry=");
    if (!inlineValue && word != "--registry") return Unexpected(UsageError{"unknown option " + word, {}});
    if (!inlineValue && at + 1 == arguments.size()) return Unexpected(UsageError{"--registry needs a value", {}});
    if (values.contains("--registry")) return Unexpected(UsageError{"--registry given twice", {}});
    values["--registry"].push_back(inlineValue ? word.substr(std::string_view("--registry=").size()) : arguments[at + 1]);
    at += inlineValue ? 1 : 2;
  }
  if (at == arguments.size()) return Unexpected(UsageError{"missing subcommand", {}});
  const auto named = std::ranges::find(forms(), arguments[at], &SubcommandForm::name);
  if (named == forms().end()) return Unexpected(UsageError{"unknown subcommand " + arguments[at], {}});
  const SubcommandForm& form = *named;
  const auto fail = [&](std::string reason) {
    return Unexpected(UsageError{std::string(form.name) + ": " + std::move(reason), form.subcommand});
  };

  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (++at; at < arguments.size(); ++at) {
    const std::string& word = arguments[at];
    if (optionsEnded || !isOption(word)) {
      positional.push_back(word);
      continue;
    }
    if (word == "--") {
      optionsEnded = true;
      continue;
    }
    if (word == "--help" || word == "-h") return Command(Help{form.subcommand});
    const auto equals = word.find('=');
    const std::string name = word.substr(0, equals);
    const bool repeatable = std::ranges::find(form.repeatable, name) != form.repeatable.end();
    if (!repeatable && std::ranges::find(form.options, name) == form.options.end()) {
      return fail("unknown option " + name);
    }
    std::string value;
    if (equals != std::string::npos) {
      value = word.substr(equals + 1);
    } else if (at + 1 < arguments.size()) {
      value = arguments[++at];
    } else {
      return fail(name + " needs a value");
    }
    auto& slot = values[name];
    if (!repeatable && !slot.empty()) return fail(name + " given twice");
    slot.push_back(std::move(value));
  }

  Options options{.subcommand = form.subcommand,
                  .registry = single(values, "--registry").value_or(std::string(defaultRegistry))};
  if (options.registry.empty()) return fail("--registry: must not be empty");

  if (positional.size() > 1) return fail("one target only, not also " + positional[1]);
  const auto pid = single(values, "--pid");
  if (pid && !positional.empty()) return fail("either EXE or --pid, not both");
  if (pid) {
    const auto number = base::number<std::int64_t>(*pid);
    if (!number) return fail("--pid: not a number: " + *pid);
    options.target = ProcessID{*number};
  } else if (!positional.empty()) {
    options.target = positional.front();
  } else {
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
    if (!identifier) return fail("missing --identifier");
    if (!team) return fail("missing --team");
    if (auto problem = nameProblem("--identifier", *identifier, false)) return fail(*std::move(problem));
    // An empty team stands for a certificate without one, as platform code has.
    if (auto problem = nameProblem("--team", *team, true)) return fail(*std::move(problem));
    const std::string anchor = single(values, "--anchor").value_or("generic");
    if (anchor != "generic" && anchor != "apple") return fail("--anchor: generic or apple, not " + anchor);
    options.facts = {.anchor = anchor == "apple" ? base::CodeAnchor::apple : base::CodeAnchor::appleGeneric,
                     .identifier = *std::move(identifier),
                     .team = *std::move(team)};
    if (const auto hardened = single(values, "--hardened")) {
      if (*hardened != "yes" && *hardened != "no") return fail("--hardened: yes or no, not " + *hardened);
      options.hardened = *hardened == "yes";
    }
    if (const auto found = values.find("--entitlement"); found != values.end()) {
      for (const auto& key : found->second) {
        if (auto problem = nameProblem("--entitlement", key, false)) return fail(*std::move(problem));
        options.facts.entitlements.insert(key);
      }
    }
  }
  return Command(std::move(options));
}

}  // namespace vek::tools::codesign

/*
 * Translates between the command line and the helper's messages without doing any I/O.
 * parseOptions splits the arguments into options and words, and request matches the first word and
 * the word count to a message, a listener lookup, a text to print or a refusal. After a lookup the
 * caller builds its message with closeListener, which request also uses when the process is given
 * in full. render goes the other way, from the answer's values to a line of text and an exit
 * status.
 */
#include "tools/contain/contain_command.h"

#include "base/number.h"
#include "contain/quarantine/quarantine_state.h"
#include "contain/service/contain_kill_service.h"
#include "contain/terminate/contain_decision.h"
#include "tools/options/option_scanner.h"

namespace vek::tools::ContainCommand {

namespace {

namespace Kill = contain::VEKContainKillService;
using base::number;
using channel::Value;

// Without a reason the text is the usage line alone; with one, a "vek-contain: " line comes before
// it.
Refusal refusal(const std::string& why = "") {
  return {why.empty() ? std::string(usage) + "\n" : "vek-contain: " + why + "\n" + std::string(usage) + "\n"};
}

Ask ask(std::string_view selector, std::vector<Value> arguments = {}) { return {std::string(selector), std::move(arguments)}; }

}  // namespace

std::optional<Options> parseOptions(const std::vector<std::string>& args) {
  using Takes = Option::Takes;
  const std::vector<std::string_view> words(args.begin(), args.end());
  // Only "--" begins an option, so that an operand such as "-1" reaches the
  // command's own check.
  OptionScanner scanner(words,
                        {{"--runtime-dir", Takes::value}, {"--registry", Takes::value}, {"--pid", Takes::value},
                         {"--path", Takes::value}, {"--start", Takes::value}, {"--retire"}},
                        {.optionPrefix = "--", .positionals = ScanRules::anyNumber});
  Options options;
  while (!scanner.done()) {
    const auto word = scanner.next();
    if (!word) return std::nullopt;
    const std::string_view name = word->name;
    // The words are views into args, which main passes as a temporary, so Options must own copies.
    std::string value(word->value);
    if (word->positional()) {
      options.words.push_back(std::move(value));
    } else if (name == "--runtime-dir") {
      options.runtimeDirectory = std::move(value);
    } else if (name == "--registry") {
      options.registry = std::move(value);
    } else if (name == "--pid") {
      options.pid = std::move(value);
    } else if (name == "--path") {
      options.path = std::move(value);
    } else if (name == "--start") {
      options.start = std::move(value);
    } else {
      // Only --retire is left at this point. An option added to the scanner's list needs its own
      // branch above, or it would set retire.
      options.retire = true;
    }
  }
  return options;
}

Ask closeListener(const std::string& ip, std::int64_t port, std::int32_t pid, const std::string& path,
                  std::int64_t startSec, std::int32_t startUsec) {
  // The C++ type of each argument picks the alternative its Value holds, so the widths matter: pid
  // and startUsec are 32-bit, port and startSec 64-bit.
  return ask(Kill::closeListener, {ip, port, pid, path, startSec, startUsec});
}

Request request(const Options& options) {
  const auto& w = options.words;
  // Must come before w[0] is read.
  if (w.empty()) return refusal();
  const std::string& command = w[0];
  if (command == "version" && w.size() == 1) return ask(Kill::protocolVersion);
  if (command == "close-listener" && w.size() == 3) {
    // Checks that the port is a number, not that it is in range.
    const auto port = number<std::int64_t>(w[2]);
    if (!port) return refusal("port " + w[2] + " is not a number");
    // With none of the three options the process is looked up; with even one of them, all three
    // are required below.
    if (!options.pid && !options.path && !options.start) return FindListener{w[1], *port};
    const auto pid = options.pid ? number<std::int32_t>(*options.pid) : std::nullopt;
    // npos covers both an absent --start and one without a dot. The part after the dot is a count
    // of microseconds, not a decimal fraction: "1700000000.12" gives 1700000000 and 12, not
    // 120000.
    const auto dot = options.start ? options.start->find('.') : std::string::npos;
    const auto sec = dot != std::string::npos ? number<std::int64_t>(options.start->substr(0, dot)) : std::nullopt;
    const auto usec = dot != std::string::npos ? number<std::int32_t>(options.start->substr(dot + 1)) : std::nullopt;
    if (!pid || !options.path || !sec || !usec) return refusal("--pid N, --path P and --start SEC.USEC go together");
    return closeListener(w[1], *port, *pid, *options.path, *sec, *usec);
  }
  if ((command == "witness" && w.size() == 3) || (command == "witness-chain" && w.size() == 5)) {
    // Unsigned, so a generation of "-1" does not parse and gets the plain usage line.
    const auto generation = number<std::uint64_t>(w[2]);
    if (!generation) return refusal();
    if (command == "witness") return ask(Kill::witnessCommit, {w[1], *generation, options.retire});
    return ask(Kill::witnessCommitChain, {w[1], *generation, w[3], w[4]});
  }
  if (command == "isolate" && w.size() == 3) {
    const auto minutes = number<std::int64_t>(w[2]);
    if (!minutes) return refusal("minutes " + w[2] + " is not a number");
    return ask(Kill::isolateHost, {w[1], *minutes});
  }
  if (command == "release-host" && w.size() == 1) return ask(Kill::releaseHost);
  if (command == "quarantine" && w.size() == 4) {
    const auto hours = number<std::int64_t>(w[3]);
    if (!hours) return refusal("hours " + w[3] + " is not a number");
    return ask(Kill::quarantine, {w[1], w[2], *hours});
  }
  if (command == "release-quarantine" && w.size() == 3) return ask(Kill::releaseQuarantine, {w[1], w[2]});
  if (command == "quarantine-sync" && w.size() == 1) return ask(Kill::quarantineSync);
  if (command == "router-text" && (w.size() == 3 || w.size() == 4)) {
    // Answered here without the helper; an omitted NAME is passed as an empty string.
    return Print{contain::VEKQuarantine::routerText(w[1], w[2], w.size() == 4 ? w[3] : "") + "\n"};
  }
  // Reached by an unknown command and by a known one with the wrong number of words, such as
  // "version extra".
  return refusal();
}

// The values must already have the count and types of the command's reply: they are read by index,
// and std::get throws on another type.
Rendered render(std::string_view command, const std::vector<Value>& values) {
  if (command == "version") return {std::to_string(std::get<std::int64_t>(values[0])) + "\n", exitDone};
  if (command == "quarantine-sync") return {std::get<std::string>(values[0]) + "\n", exitDone};
  if (command == "close-listener") {
    const auto result = contain::VEKContainResults::fromRaw(std::get<std::int64_t>(values[0]));
    const std::string label = result ? std::string(contain::VEKContainResults::label(*result)) : "unknown";
    // A code that fromRaw does not know leaves result empty, which never equals killed, so it
    // prints as "unknown" and exits as refused.
    return {label + ": " + std::get<std::string>(values[1]) + "\n",
            result == contain::VEKContainResult::killed ? exitDone : exitRefused};
  }
  // The remaining commands share one reply shape: a success flag, then a text.
  const bool ok = std::get<bool>(values[0]);
  return {std::string(ok ? "ok" : "failed") + ": " + std::get<std::string>(values[1]) + "\n", ok ? exitDone : exitRefused};
}

}  // namespace vek::tools::ContainCommand

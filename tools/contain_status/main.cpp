// vek-contain-status: prints the one status line of the listener-termination
// feature, read from the policy and rate-limit state files exactly as the
// containment helper reads them (owner uid 0, the same folder and file rules), so
// an administrator sees whether terminations are armed and, if not, why.
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "contain/terminate/contain_paths.h"
#include "contain/terminate/contain_status_snapshot.h"
#include "tools/options/option_scanner.h"

namespace {

constexpr std::string_view usage = "usage: vek-contain-status [--policy FILE] [--state FILE]";

struct Options {
  std::optional<std::string> policy;
  std::optional<std::string> state;
  bool help = false;
};

vek::base::Expected<Options, std::string> parseOptions(const std::vector<std::string_view>& args) {
  using vek::tools::Option;
  Options options;
  vek::tools::OptionScanner scanner(
      args, {{"--help"}, {"-h"}, {"--policy", Option::Takes::file}, {"--state", Option::Takes::file}});
  while (!scanner.done()) {
    const auto word = scanner.next();
    if (!word) return vek::base::Unexpected(word.error());
    if (word->name == "--policy") {
      options.policy = std::string(word->value);
    } else if (word->name == "--state") {
      options.state = std::string(word->value);
    } else {
      options.help = true;
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  namespace contain = vek::contain;
  const auto options = parseOptions(std::vector<std::string_view>(argv + 1, argv + argc));
  if (!options) {
    std::cerr << "vek-contain-status: " << options.error() << " (" << usage << ")\n";
    return 2;
  }
  if (options->help) {
    std::cout << usage << "\n";
    return 0;
  }
  // Always uid 0: another owner would let the tool vouch for files the helper refuses.
  const auto snapshot = contain::ContainStatusSnapshot::read(
      options->policy.value_or(std::string(contain::ContainPaths::policy)),
      options->state.value_or(std::string(contain::ContainPaths::state)), 0, std::chrono::system_clock::now());
  std::cout << snapshot.line() << "\n" << std::flush;
  return std::cout ? 0 : 1;
}

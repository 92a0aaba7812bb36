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

namespace {

constexpr std::string_view usage = "usage: vek-contain-status [--policy FILE] [--state FILE]";

struct Options {
  std::optional<std::string> policy;
  std::optional<std::string> state;
  bool help = false;
};

vek::base::Expected<Options, std::string> parseOptions(const std::vector<std::string_view>& args) {
  using vek::base::Unexpected;
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view name = args[i];
    if (name == "--help" || name == "-h") {
      options.help = true;
      continue;
    }
    std::optional<std::string>* slot = name == "--policy"  ? &options.policy
                                       : name == "--state" ? &options.state
                                                           : nullptr;
    if (slot == nullptr) return Unexpected("unknown argument \"" + std::string(name) + "\"");
    if (slot->has_value()) return Unexpected(std::string(name) + " given twice");
    // "--policy --state x" is a forgotten file, not a policy named "--state".
    if (i + 1 == args.size() || args[i + 1].empty() || args[i + 1].starts_with("--")) {
      return Unexpected(std::string(name) + " needs a file");
    }
    *slot = std::string(args[++i]);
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

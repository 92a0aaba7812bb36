// vek-ear-identity: drives one identity table from JSON command lines on standard
// input and answers each with one JSON line on standard output. The table may
// start from a snapshot file and a capture, and be saved when the commands end;
// why one of those failed goes to standard error, on one line.
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/identity/capture_observations.h"
#include "tools/identity/identity_commands.h"
#include "tools/identity/identity_options.h"

namespace {

int fail(const std::string& reason) {
  std::cerr << "vek-ear-identity: " << reason << '\n';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vek::tools;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto options = parseIdentityOptions(args);
  if (!options) {
    std::cerr << "vek-ear-identity: " << options.error() << '\n' << identityUsage;
    return 2;
  }
  if (options->help) {
    std::cout << identityUsage;
    return 0;
  }

  std::unique_ptr<vek::ear::IdentityTable> table = std::make_unique<vek::ear::IdentityTable>();
  if (!options->loadPath.empty()) {
    auto loaded = vek::ear::IdentityTable::load(options->loadPath);
    if (!loaded) return fail(loaded.error().description);
    table = std::move(*loaded);
  }
  if (!options->capturePath.empty()) {
    if (const auto observed = observeCapture(options->capturePath, *table); !observed) return fail(observed.error());
  }

  std::ios::sync_with_stdio(false);
  IdentityCommands commands(std::move(table));
  std::string line;
  while (std::getline(std::cin, line)) {
    // Flushed per line, so that a program driving the tool through a pipe gets
    // each answer before it sends the next command.
    std::cout << commands.answer(line) << '\n' << std::flush;
  }
  // The table as the commands left it, a `load` among them included.
  if (!options->savePath.empty()) {
    if (const auto saved = commands.table().persist(options->savePath); !saved) return fail(saved.error().description);
  }
  return std::cout ? 0 : 1;
}

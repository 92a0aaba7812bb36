// vek-codesign: the administrator's tool for the code-identity registry, the list
// of the executables this system trusts and what each is signed as. It registers
// and removes executables by the SHA-256 of their bytes, shows the facts of a file
// or of the code a process runs, and checks code against a requirement text, all
// as the helpers themselves see it. See commands.h for the exit statuses.
#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "platform/linux/processes/code_identity_registry.h"
#include "tools/codesign/commands.h"
#include "tools/codesign/options.h"

int main(int argc, char** argv) {
  using namespace vek::tools::codesign;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const auto parsed = parseOptions(arguments, vek::platform::CodeIdentityRegistry::path);
  if (!parsed) {
    std::cerr << "vek-codesign: " << parsed.error().reason << "\n" << usage(parsed.error().subcommand);
    return 2;
  }
  if (const auto* help = std::get_if<Help>(&*parsed)) {
    std::cout << usage(help->subcommand);
    return 0;
  }
  const int status = run(std::get<Options>(*parsed), std::cout, std::cerr);
  std::cout.flush();
  // Output that never arrived is a failure, whatever the subcommand did.
  return std::cout ? status : 1;
}

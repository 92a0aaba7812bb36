/*
 * Turns the argument list into IdentityOptions in one pass, stopping at the first fault or at a
 * help flag. Each file option is a row that pairs its name with the member it fills, and an empty
 * member means that the option has not been given yet.
 */
#include "tools/identity/identity_options.h"

#include <algorithm>
#include <array>
#include <utility>

namespace vek::tools {

base::Expected<IdentityOptions, std::string> parseIdentityOptions(std::span<const std::string_view> args) {
  using base::Unexpected;
  IdentityOptions options;
  const std::array<std::pair<std::string_view, std::string*>, 3> fileOptions = {{
      {"--load", &options.loadPath},
      {"--from-capture", &options.capturePath},
      {"--save", &options.savePath},
  }};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      // Starts from fresh options, so paths read earlier are dropped, and arguments after the help
      // flag are not looked at.
      return IdentityOptions{.help = true};
    }
    const auto* option = std::find_if(fileOptions.begin(), fileOptions.end(),
                                      [&](const auto& candidate) { return candidate.first == arg; });
    if (option == fileOptions.end()) return Unexpected("unexpected argument: " + std::string(arg));
    // The end is tested first, so args[i + 1] is read only when it exists.
    if (i + 1 == args.size() || args[i + 1].empty()) return Unexpected(std::string(arg) + " needs a file");
    // A second value would silently override the first; a script that gives two
    // has a mistake worth pointing out.
    if (!option->second->empty()) return Unexpected(std::string(arg) + " given twice");
    *option->second = args[++i];
  }
  return options;
}

}  // namespace vek::tools

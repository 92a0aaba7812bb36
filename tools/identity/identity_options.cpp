#include "tools/identity/identity_options.h"

#include "tools/options/option_scanner.h"

namespace vek::tools {

base::Expected<IdentityOptions, std::string> parseIdentityOptions(std::span<const std::string_view> args) {
  using Takes = Option::Takes;
  IdentityOptions options;
  // A second value would silently override the first; a script that gives two
  // has a mistake worth pointing out, so none is repeatable.
  OptionScanner scanner(args, {{"--help"}, {"-h"},
                               {"--load", Takes::file}, {"--from-capture", Takes::file}, {"--save", Takes::file}});
  while (!scanner.done()) {
    const auto word = scanner.next();
    if (!word) return base::Unexpected(word.error());
    if (word->name == "--help" || word->name == "-h") return IdentityOptions{.help = true};
    (word->name == "--load" ? options.loadPath : word->name == "--save" ? options.savePath : options.capturePath) =
        word->value;
  }
  return options;
}

}  // namespace vek::tools

// The command line of vek-codesign: the subcommand, the code it looks at, the
// registry it works on and the facts it registers. What cannot be run comes back
// as a reason and the usage line of the subcommand, for exit status 2.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/expected.h"
#include "base/signing/code_requirement.h"

namespace vek::tools::codesign {

enum class Subcommand : std::uint8_t { add, remove, show, check };

// A process named by its id, as written: range checks are the target's business,
// so that "--pid 0" is a bad target (status 1), not a bad argument.
struct ProcessID {
  std::int64_t value = 0;
  friend bool operator==(const ProcessID&, const ProcessID&) = default;
};

// The code a subcommand looks at: an executable file, or the one a process runs.
using Target = std::variant<std::string, ProcessID>;

struct Options {
  Subcommand subcommand = Subcommand::show;
  std::string registry;
  Target target;
  base::CodeFacts facts;    // add: what to register for the target
  std::optional<bool> hardened;  // add: as said by --hardened; else the entry's default
  std::string requirement;  // check: the text, parsed later
};

// The usage of one subcommand, or of all of them; several lines, each ending in a
// line feed.
[[nodiscard]] std::string usage(std::optional<Subcommand> subcommand = std::nullopt);

struct UsageError {
  std::string reason;                     // e.g. "add: missing --team"
  std::optional<Subcommand> subcommand;  // whose usage to show; none for all
};

// Asked for help instead: the usage to print on standard output.
struct Help {
  std::optional<Subcommand> subcommand;
};

using Command = std::variant<Options, Help>;

// `arguments` are argv[1] on. The subcommand comes first, "--registry FILE" may
// also stand before it; after it, options and the EXE in any order, "--name VALUE"
// or "--name=VALUE", and "--" ends the options.
[[nodiscard]] base::Expected<Command, UsageError> parseOptions(
    std::span<const std::string> arguments, std::string_view defaultRegistry);

}  // namespace vek::tools::codesign

#include "tools/codesign/commands.h"

#include "base/json.h"
#include "platform/linux/processes/code_identity_registry.h"
#include "tools/codesign/code_target.h"
#include "tools/codesign/registry_store.h"

namespace vek::tools::codesign {

namespace {

using base::CodeFacts;
using base::Unexpected;
using base::VEKSHA256;
using platform::CodeIdentityRegistry;

constexpr int done = 0;
constexpr int refused = 1;
constexpr int unparsable = 2;

// Hands back the stream so that the caller finishes the message, including the newline.
std::ostream& complain(std::ostream& err) { return err << "vek-codesign: "; }

// The target's registry entry; else why it has none: unsigned code.
base::Expected<platform::RegisteredCode, std::string> registeredCode(const std::string& registryPath,
                                                                   const VEKSHA256::Digest& digest) {
  const auto registry = readRegistry(registryPath);
  // A registry that cannot be read ends the same way as a missing entry: the code counts as
  // unsigned, and the message carries the reason.
  if (!registry) return Unexpected(registry.error());
  auto code = registry->find(digest);
  if (!code) return Unexpected("not registered in " + registryPath);
  return *std::move(code);
}

// Why a process of hardened code has no facts at all, as the helpers see it;
// nothing for a file, or for code that is not hardened.
std::optional<std::string> factsWithheld(const Options& options, const platform::RegisteredCode& code) {
  if (!code.hardened) return std::nullopt;
  return hardenedProblem(options.target);
}

platform::RegisteredCode registered(const Options& options) {
  auto code = platform::RegisteredCode::byDefault(options.facts);
  // The option has three states: when it was not given, the default derived from the facts stands,
  // while an explicit true or false overrides it.
  if (options.hardened) code.hardened = *options.hardened;
  return code;
}

int add(const Options& options, const VEKSHA256::Digest& digest, std::ostream& out, std::ostream& err) {
  const auto written = changeRegistry(options.registry, [&](CodeIdentityRegistry& registry) {
    registry.executables.insert_or_assign(platform::hexDigest(digest), registered(options));
    return base::Expected<void, std::string>();
  });
  if (!written) {
    complain(err) << written.error() << "\n";
    return refused;
  }
  out << CodeIdentityRegistry::entry(digest, registered(options)) << "\n";
  if (registered(options).hardened) {
    if (const auto problem = installedProblem(options.target)) {
      complain(err) << "warning: " << describe(options.target)
                    << " is registered as hardened, but its processes count as it only when it is installed root's, "
                       "writable by no one else, in root's folders: "
                    << *problem << "\n";
    }
  }
  return done;
}

int remove(const Options& options, const VEKSHA256::Digest& digest, std::ostream& err) {
  const auto written =
      changeRegistry(options.registry, [&](CodeIdentityRegistry& registry) -> base::Expected<void, std::string> {
        // Nothing erased means the digest was not listed. The error returned from the edit comes
        // back through changeRegistry and is reported below as a refusal.
        if (registry.executables.erase(platform::hexDigest(digest)) == 0) {
          return Unexpected(describe(options.target) + ": not registered in " + options.registry);
        }
        return {};
      });
  if (!written) {
    complain(err) << written.error() << "\n";
    return refused;
  }
  return done;
}

int show(const Options& options, const VEKSHA256::Digest& digest, std::ostream& out, std::ostream& err) {
  const auto code = registeredCode(options.registry, digest);
  if (!code) {
    // The hash alone still tells the administrator what to register.
    base::JSON hashOnly = base::JSON::object();
    hashOnly["sha256"] = platform::hexDigest(digest);
    out << base::writeJSON(hashOnly) << "\n";
    complain(err) << describe(options.target) << ": unsigned code: " << code.error() << "\n";
    return refused;
  }
  // The entry is printed before the hardened check, so a process that fails it still shows what
  // its code is registered as, though the status is 1.
  out << CodeIdentityRegistry::entry(digest, *code) << "\n";
  if (const auto problem = factsWithheld(options, *code)) {
    complain(err) << describe(options.target) << ": no code facts, hardened code that does not count as itself: "
                  << *problem << "\n";
    return refused;
  }
  return done;
}

int check(const Options& options, const base::CodeRequirement& requirement, const VEKSHA256::Digest& digest,
          std::ostream& err) {
  const auto code = registeredCode(options.registry, digest);
  if (!code) {
    complain(err) << describe(options.target) << ": unsigned code, which satisfies no requirement: " << code.error()
                  << "\n";
    return refused;
  }
  // Must come before the requirement is evaluated: a process whose facts are withheld has to fail
  // even `!anchor apple`, which its registered facts might satisfy.
  if (const auto problem = factsWithheld(options, *code)) {
    complain(err) << describe(options.target) << ": no code facts, which satisfies no requirement: " << *problem
                  << "\n";
    return refused;
  }
  if (!requirement.satisfiedBy(code->facts)) {
    complain(err) << describe(options.target) << ": does not satisfy the requirement\n";
    return refused;
  }
  return done;
}

}  // namespace

int run(const Options& options, std::ostream& out, std::ostream& err) {
  // The requirement is judged before the target, so that a text that can never
  // be met is reported as such whatever code it was asked of.
  std::optional<base::CodeRequirement> requirement;
  if (options.subcommand == Subcommand::check) {
    auto parsed = base::CodeRequirement::parse(options.requirement);
    if (!parsed) {
      complain(err) << "the requirement does not parse: " << parsed.error().description << " at offset "
                    << parsed.error().offset << "\n";
      return unparsable;
    }
    requirement = *std::move(parsed);
  }
  const auto digest = targetDigest(options.target);
  if (!digest) {
    complain(err) << digest.error() << "\n";
    return refused;
  }
  switch (options.subcommand) {
    case Subcommand::add:
      return add(options, *digest, out, err);
    case Subcommand::remove:
      return remove(options, *digest, err);
    case Subcommand::show:
      return show(options, *digest, out, err);
    case Subcommand::check:
      // The requirement is set exactly when the subcommand is check, so this dereference relies on
      // the parsing step above.
      return check(options, *requirement, *digest, err);
  }
  return refused;
}

}  // namespace vek::tools::codesign

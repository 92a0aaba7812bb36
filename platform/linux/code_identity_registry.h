// CodeIdentityRegistry: the administrator's list of the executables that count as
// signed on this system, and by whom. Linux executables carry no code signature,
// so the registry, keyed by the SHA-256 of an executable's bytes, stands in for it.
//
// The file (UTF-8 JSON, one object; trusted only when root-owned, see ProcessCodeFacts):
//   {
//     "version": 1,
//     "executables": [
//       {
//         "sha256": "<the executable's SHA-256: 64 lower-case hexadecimal digits>",
//         "anchor": "apple" | "apple generic",
//         "identifier": "<signing identifier, not empty>",
//         "team": "<leaf certificate subject OU; \"\" for none>",
//         "entitlements": ["<entitlement name>", ...]
//       }
//     ]
//   }
// "apple" is the OS maker's own (platform) code, "apple generic" code whose
// certificate chains to the maker's authority. Strict on purpose: every member
// shown is required, no other member is allowed, no hash appears twice, and one
// fault anywhere refuses the whole file: a registry that is partly wrong vouches
// for nothing. Unsigned code is simply not listed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/sha256.h"
#include "base/signing/code_requirement.h"

namespace vek::platform {

struct CodeIdentityRegistry {
  // Where the production registry lives.
  static constexpr std::string_view path = "/etc/vek/code-identity.json";
  static constexpr std::int64_t version = 1;
  // A larger file is refused unread; room for tens of thousands of entries.
  static constexpr std::int64_t maxBytes = 8 << 20;

  // Code facts by the lower-case hexadecimal SHA-256 of the executable.
  std::map<std::string, base::CodeFacts> executables;

  // The registry in `bytes`, or what is wrong with it, e.g.
  // "executables[2].anchor: unknown anchor \"trusted\"".
  [[nodiscard]] static base::Expected<CodeIdentityRegistry, std::string> parse(std::span<const std::uint8_t> bytes);

  // The facts of the executable with this digest; none when it is not listed.
  [[nodiscard]] std::optional<base::CodeFacts> find(const base::VEKSHA256::Digest& sha256) const;

  // One element of "executables" as the file holds it (compact, keys sorted). The
  // facts must have an anchor.
  [[nodiscard]] static std::string entry(const base::VEKSHA256::Digest& sha256, const base::CodeFacts& facts);

  // The whole file, which parse reads back as this registry: keys sorted, one entry
  // to a line in the order of their hashes, so that two versions compare line by line.
  [[nodiscard]] std::string text() const;

  friend bool operator==(const CodeIdentityRegistry&, const CodeIdentityRegistry&) = default;
};

// 64 lower-case hexadecimal digits.
[[nodiscard]] std::string hexDigest(const base::VEKSHA256::Digest& digest);

}  // namespace vek::platform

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
//         "entitlements": ["<entitlement name>", ...],
//         "hardened": true | false          (optional, see below)
//       }
//     ]
//   }
// "apple" is the OS maker's own (platform) code, "apple generic" code whose
// certificate chains to the maker's authority. Strict on purpose: every member
// shown is required, no other member is allowed, no hash appears twice, and one
// fault anywhere refuses the whole file: a registry that is partly wrong vouches
// for nothing. Unsigned code is simply not listed.
//
// "hardened" says whether a process of the executable counts as that code only
// while nothing foreign can run inside it (see ProcessIntegrity): the Linux form
// of a build without the debugging entitlement. Without the member an entry is
// hardened unless it has the entitlement "com.apple.security.get-task-allow"; the
// member is written only where it differs from that, so files without it, and
// readers that predate it, go on reading each other's entries.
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

// What the registry says of one executable.
struct RegisteredCode {
  base::CodeFacts facts;
  bool hardened = true;

  // The entitlement of a debugging build, which may be attached to and so is not
  // hardened unless the entry says so.
  static constexpr std::string_view debuggingEntitlement = "com.apple.security.get-task-allow";
  // The flag of an entry that does not state it.
  [[nodiscard]] static bool hardenedByDefault(const base::CodeFacts& facts);
  // `facts` with the flag they have by default.
  [[nodiscard]] static RegisteredCode byDefault(base::CodeFacts facts);

  friend bool operator==(const RegisteredCode&, const RegisteredCode&) = default;
};

struct CodeIdentityRegistry {
  // Where the production registry lives.
  static constexpr std::string_view path = "/etc/vek/code-identity.json";
  static constexpr std::int64_t version = 1;
  // A larger file is refused unread; room for tens of thousands of entries.
  static constexpr std::int64_t maxBytes = 8 << 20;

  // What is registered, by the lower-case hexadecimal SHA-256 of the executable.
  std::map<std::string, RegisteredCode> executables;

  // The registry in `bytes`, or what is wrong with it, e.g.
  // "executables[2].anchor: unknown anchor \"trusted\"".
  [[nodiscard]] static base::Expected<CodeIdentityRegistry, std::string> parse(std::span<const std::uint8_t> bytes);

  // The entry of the executable with this digest; none when it is not listed.
  [[nodiscard]] std::optional<RegisteredCode> find(const base::VEKSHA256::Digest& sha256) const;

  // One element of "executables" as the file holds it (compact, keys sorted). The
  // facts must have an anchor. Without a flag, the entry is hardened by default.
  [[nodiscard]] static std::string entry(const base::VEKSHA256::Digest& sha256, const RegisteredCode& code);
  [[nodiscard]] static std::string entry(const base::VEKSHA256::Digest& sha256, const base::CodeFacts& facts);

  // The whole file, which parse reads back as this registry: keys sorted, one entry
  // to a line in the order of their hashes, so that two versions compare line by line.
  [[nodiscard]] std::string text() const;

  friend bool operator==(const CodeIdentityRegistry&, const CodeIdentityRegistry&) = default;
};

// 64 lower-case hexadecimal digits.
[[nodiscard]] std::string hexDigest(const base::VEKSHA256::Digest& digest);

}  // namespace vek::platform

// The command language of vek-ear-identity: one JSON object per line drives one
// identity table, and each line is answered with exactly one JSON line, so that
// curation can be scripted and the table tested from outside the process.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "ear/identity/identity_table.h"

namespace vek::tools {

inline constexpr std::string_view identityUsage =
    "usage: vek-ear-identity < COMMANDS\n"
    "  Reads one JSON command per line from standard input and answers each with one JSON line:\n"
    "  {\"op\":\"resolve\",\"mac\":..,\"segment\":0,\"ip\":..,\"token\":{\"vendor\":..,\"product\":..,\"serial\":..},"
    "\"at\":\"2024-05-01T12:00:00Z\"}\n"
    "  setTrust (id, trust), setKind (id, kind), setRole (id, mac, role), merge (from, into),\n"
    "  split (id, mac, at?), device (id), redirect (id), count, snapshot, persist (path), load (path)\n";

// Holds the table the commands act on; `load` replaces it.
class IdentityCommands {
 public:
  // Reasons that have no place in an answer (why a persist failed) go to `diagnostics`.
  explicit IdentityCommands(std::ostream& diagnostics);

  // The answer to one command line, without a line break. Never fails: a line that
  // is not a command is answered {"error": text} and changes nothing.
  [[nodiscard]] std::string answer(std::string_view line);

 private:
  std::unique_ptr<ear::IdentityTable> table_;
  std::ostream& diagnostics_;
};

}  // namespace vek::tools

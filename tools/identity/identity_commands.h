// The command language of vek-ear-identity: one JSON object per line drives one
// identity table, and each line is answered with exactly one JSON line, so that
// curation can be scripted and the table tested from outside the process.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ear/identity/identity_table.h"

namespace vek::tools {

// Holds the table the commands act on; `load` replaces it.
class IdentityCommands {
 public:
  IdentityCommands();
  // Starts from `table` instead of an empty one.
  explicit IdentityCommands(std::unique_ptr<ear::IdentityTable> table);

  // The answer to one command line, without a line break. Never fails: a line that
  // is not a command is answered {"error": text} and changes nothing; so is a
  // persist or load that failed, with the file's reason.
  [[nodiscard]] std::string answer(std::string_view line);

  // The table the commands act on now.
  [[nodiscard]] ear::IdentityTable& table() { return *table_; }

 private:
  std::unique_ptr<ear::IdentityTable> table_;
};

}  // namespace vek::tools

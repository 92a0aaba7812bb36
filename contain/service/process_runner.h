// The containment helper's one way of running another program and collecting
// everything it says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vek::contain {

struct RunResult {
  std::int32_t status = 0;  // the exit status; -1 when it could not be launched
  std::string out;          // its standard output, as UTF-8 (invalid sequences repaired)
  std::string err;          // its standard error, or why it could not be launched

  friend bool operator==(const RunResult&, const RunResult&) = default;
};

// Runs `executable` with `arguments` (after argv[0], which is the executable),
// in the helper's environment and folder. Standard input is `input` when given,
// else the null device. Both outputs are read together to their ends, so a child
// that fills one pipe while the other is read cannot stall; there is no time-out.
// A child ended by a signal gives 128 + the signal.
[[nodiscard]] RunResult run(const std::string& executable, const std::vector<std::string>& arguments,
                            const std::optional<std::string>& input = std::nullopt);

}  // namespace vek::contain

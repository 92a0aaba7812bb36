// The containment helper's way of running another program and collecting
// everything it says, in the shape its callers take: status, output, error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vek::contain {

struct RunResult {
  std::int32_t status = 0;  // the exit status; -1 when it could not be launched or did not finish in time
  std::string out;          // its standard output, as UTF-8 (invalid sequences repaired)
  std::string err;          // its standard error, or why it could not be launched or was killed

  friend bool operator==(const RunResult&, const RunResult&) = default;
};

// How long the packet-filter tool may take before it is killed: a hung tool must
// not hold the serial queue, and with it every later request and heartbeat.
inline constexpr std::chrono::milliseconds pfctlTimeLimit{10'000};

// Runs `executable` with `arguments` (after argv[0], which is the executable),
// in the helper's environment and folder, through base::runProcess. Standard
// input is `input` when given, else the null device. A child ended by a signal
// gives 128 + the signal; one still running after `limit` is killed and gives -1
// with the reason.
[[nodiscard]] RunResult run(const std::string& executable, const std::vector<std::string>& arguments,
                            const std::optional<std::string>& input = std::nullopt,
                            std::chrono::milliseconds limit = pfctlTimeLimit);

}  // namespace vek::contain

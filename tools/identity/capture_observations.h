// A capture file fed to an identity table: every frame that names its sender
// (ear::observationFromFrame) resolved at its capture time, in file order.
#pragma once

#include <optional>
#include <string>

#include "base/expected.h"
#include "ear/identity/identity_table.h"

namespace vek::tools {

// Feeds the frames of the pcap file at `path` to `table` through the client's
// delivery path, so that they are decoded as live traffic is; undecodable frames
// are skipped. Returns why the file could not be read, if it could not; the
// frames before a fault in the file have been fed by then.
[[nodiscard]] base::Expected<void, std::string> observeCapture(const std::string& path, ear::IdentityTable& table);

}  // namespace vek::tools

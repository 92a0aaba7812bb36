// The capture helper's systemd units in a system root of a test's own, as far as
// the test says: shipped where the app keeps them, installed for systemd, and
// approved (the socket enabled, by systemctl itself), for the code that reads the
// helper's registration from that root.
#pragma once

#include <filesystem>
#include <string>

#include "base/expected.h"

namespace vek::platform::testing {

struct HelperUnitSteps {
  bool ship = true;     // copied to <root>/usr/share/vek/systemd
  bool install = true;  // copied to <root>/etc/systemd/system
  bool enable = true;   // `systemctl --root=<root> enable com.vek.ear.helper.socket`
};

// Takes the units from `source` (the project's packaging/systemd); else why not.
[[nodiscard]] base::Expected<void, std::string> placeHelperUnits(const std::filesystem::path& root,
                                                                 const std::filesystem::path& source,
                                                                 HelperUnitSteps steps = {});

}  // namespace vek::platform::testing

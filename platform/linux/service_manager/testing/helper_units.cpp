#include "platform/linux/service_manager/testing/helper_units.h"

#include <array>
#include <chrono>
#include <system_error>
#include <utility>

#include "base/process_runner.h"

namespace vek::platform::testing {

base::Expected<void, std::string> placeHelperUnits(const std::filesystem::path& root,
                                                   const std::filesystem::path& source, HelperUnitSteps steps) {
  namespace fs = std::filesystem;
  constexpr std::array<const char*, 2> units = {"com.vek.ear.helper.socket", "com.vek.ear.helper.service"};
  std::error_code failed;
  for (const auto& [wanted, folder] : {std::pair{steps.ship, "usr/share/vek/systemd"},
                                       std::pair{steps.install, "etc/systemd/system"}}) {
    if (!wanted) continue;
    fs::create_directories(root / folder, failed);
    for (const char* unit : units) {
      if (!failed) fs::copy_file(source / unit, root / folder / unit, fs::copy_options::overwrite_existing, failed);
    }
  }
  if (failed) return base::Unexpected("cannot place the helper's units: " + failed.message());
  if (!steps.enable) return {};
  const auto enabled = base::runProcess("/usr/bin/systemctl", {"--root=" + root.string(), "enable", units[0]},
                                        {.input = std::nullopt, .limit = std::chrono::seconds(30)});
  if (!enabled) return base::Unexpected(enabled.error());
  if (enabled->status != 0) return base::Unexpected("systemctl cannot enable the helper's socket: " + enabled->err);
  return {};
}

}  // namespace vek::platform::testing

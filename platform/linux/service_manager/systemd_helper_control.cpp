/*
 * Works out how far the helper's units have got from the files on disk and from systemctl, and
 * installs them by copying. state() asks in order whether they are shipped, installed and enabled,
 * and stops at the first no, so systemctl runs only once both units are in place. registerHelper()
 * writes unit files and leaves enabling to the command that openApprovalSettings() passes on. No
 * result is kept between calls.
 */
#include "platform/linux/service_manager/systemd_helper_control.h"

#include <system_error>

#include "base/atomic_file.h"
#include "base/file_io.h"
#include "ear/relay/relay_contract.h"
#include "base/process_runner.h"

namespace vek::platform {

namespace fs = std::filesystem;

namespace {

// systemctl reads a few unit files; a wait longer than this is a broken system.
constexpr std::chrono::seconds systemctlLimit{10};
// A unit file is a page or two of settings.
constexpr std::size_t maxUnitBytes = 64 * 1024;

// The error_code overload keeps a failed lookup from throwing; such a path counts as no regular
// file.
bool regularFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

}  // namespace

std::vector<std::string> SystemdHelperControl::unitNames() {
  const std::string name(ear::VEKEarHelperContract::machServiceName);
  return {name + ".socket", name + ".service"};
}

// The whole first line has to match, so "enabledx" fails; without a line feed, find gives npos and
// the entire output is compared. The status alone would not do, since systemctl also exits with 0
// for static units.
bool isEnabledVerdict(int exitStatus, std::string_view output) {
  const std::string_view first = output.substr(0, output.find('\n'));
  return exitStatus == 0 && (first == "enabled" || first == "enabled-runtime");
}

bool SystemdHelperControl::shipped() const {
  for (const auto& unit : unitNames()) {
    if (!regularFile(setup_.shippedUnits / unit)) return false;
  }
  return true;
}

bool SystemdHelperControl::installed() const {
  for (const auto& unit : unitNames()) {
    // Each unit may be in either folder, so a socket in one and a service in the other count as
    // installed.
    if (!regularFile(setup_.root / installFolder / unit) && !regularFile(setup_.root / packageFolder / unit)) return false;
  }
  return true;
}

bool SystemdHelperControl::socketEnabled() const {
  // In the C locale, so that its verdict reads the same on every machine.
  const auto answer = base::runProcess(setup_.systemctl, {"--root=" + setup_.root.string(), "is-enabled", unitNames()[0]},
                                       {.input = std::nullopt,
                                        .limit = systemctlLimit,
                                        .environment = std::vector<std::string>{"LC_ALL=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                                        .outputLimit = 65536});
  return answer && isEnabledVerdict(answer->status, answer->out);
}

ear::HelperServiceState SystemdHelperControl::state() {
  if (!shipped()) return ear::HelperServiceState::notFound;
  if (!installed()) return ear::HelperServiceState::notRegistered;
  return socketEnabled() ? ear::HelperServiceState::enabled : ear::HelperServiceState::requiresApproval;
}

base::Expected<void, std::string> SystemdHelperControl::registerHelper() {
  // Checked before anything is created, so a refused caller leaves no folder behind.
  if (setup_.effectiveUser != 0) return base::Unexpected(std::string("installing the helper's units needs root"));
  const fs::path folder = setup_.root / installFolder;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return base::Unexpected("cannot make " + folder.string() + ": " + error.message());
  // A failure at the second unit leaves the first one written; installed() needs both.
  for (const auto& unit : unitNames()) {
    const fs::path from = setup_.shippedUnits / unit;
    const auto bytes = base::readFile(from.string(), maxUnitBytes);
    if (!bytes) return base::Unexpected("cannot read " + from.string());
    if (auto written = base::replaceFile(folder / unit, *bytes, {.mode = 0644, .owner = {{0, 0}}});
        !written) {
      return base::Unexpected(std::move(written).error());
    }
  }
  return {};
}

void SystemdHelperControl::openApprovalSettings() {
  if (!setup_.tell) return;
  std::string text = "an administrator approves the helper with: ";
  text += approvalCommand;
  setup_.tell(text);
}

}  // namespace vek::platform

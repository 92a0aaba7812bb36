// SystemdHelperControl: the helper's registration on Linux, where systemd units
// stand in for the service manager's daemon entry. The application ships the
// helper's two units (socket and service) in a folder of its own; registering
// installs them into the system's unit folder; an administrator approves the
// helper by enabling its socket, which starts the helper on demand.
//
//   units not shipped                          -> notFound
//   shipped, not in a system unit folder       -> notRegistered
//   installed, socket not enabled              -> requiresApproval
//   installed, socket enabled                  -> enabled
//
// Everything is looked up under a root folder, "/" in production, so the same code
// runs on a staged tree: systemctl reads a root's unit files without a running
// service manager.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "ear/client/helper_service_control.h"

namespace vek::platform {

struct SystemdHelperSetup {
  // The root of the system whose units count.
  std::filesystem::path root;
  // Where the application ships the helper's units (not under `root`).
  std::filesystem::path shippedUnits;
  // Who asks: only root may install units.
  std::uint32_t effectiveUser = 0;
  // Where the administrator is told what to run, one text a call.
  std::function<void(std::string_view)> tell;
  // The systemctl program that reads `root`'s unit files.
  std::string systemctl = "/usr/bin/systemctl";
};

class SystemdHelperControl final : public ear::HelperServiceControl {
 public:
  // Where a package ships them, and where registering puts them (the local
  // administrator's folder; the package manager owns /usr/lib).
  static constexpr std::string_view defaultShippedUnits = "/usr/share/vek/systemd";
  static constexpr std::string_view installFolder = "etc/systemd/system";
  static constexpr std::string_view packageFolder = "usr/lib/systemd/system";
  // What an administrator runs to approve the helper.
  static constexpr std::string_view approvalCommand =
      "systemctl daemon-reload && systemctl enable --now com.vek.ear.helper.socket";

  explicit SystemdHelperControl(SystemdHelperSetup setup) : setup_(std::move(setup)) {}

  // Never fails: a socket whose state cannot be read counts as not approved.
  ear::HelperServiceState state() override;
  // Copies the shipped units into <root>/etc/systemd/system, root-owned, mode 0644;
  // refused for anyone but root, and when a unit cannot be read or written.
  base::Expected<void, std::string> registerHelper() override;
  // Tells the administrator the command that enables the helper.
  void openApprovalSettings() override;

  // "com.vek.ear.helper.socket", "com.vek.ear.helper.service".
  [[nodiscard]] static std::vector<std::string> unitNames();

 private:
  [[nodiscard]] bool shipped() const;
  [[nodiscard]] bool installed() const;
  [[nodiscard]] bool socketEnabled() const;

  const SystemdHelperSetup setup_;
};

// What `systemctl is-enabled` printed and exited with, as a verdict: the unit
// starts on its own ("enabled", or "enabled-runtime" until the next boot).
[[nodiscard]] bool isEnabledVerdict(int exitStatus, std::string_view output);

}  // namespace vek::platform

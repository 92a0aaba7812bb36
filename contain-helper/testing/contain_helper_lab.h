// ContainHelperLab: the real containment helper running as it would be installed,
// for the system tests. The calling thread moves into a private network whose
// capture side holds 10.9.0.1 (an address of "this host" that is not loopback);
// the helper runs there in a mount namespace of its own whose root is the host's
// seen through an overlay, so that its fixed folders (/Library/..., /etc/vek,
// /run/vek) exist for it alone. The overlay's changes live in the lab's folder,
// which outlives a restart of the helper; nothing lands on the host. The helper
// gets only the capabilities its service unit grants. The packet filter's state is
// the lab network's own, so the helper's rules never touch the host's.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/expected.h"
#include "base/testing/child_process.h"
#include "base/testing/temp_folder.h"
#include "platform/linux/network/testing/private_network.h"

namespace vek::contain::testing {

class ContainHelperLab {
 public:
  struct Programs {
    std::string helper;
    std::vector<std::string> registered;  // listed as the companion application
    std::string pfctl;                    // installed where the helper runs its packet-filter tool, if given
  };

  // A lab with the helper listening, or why there can be none here.
  [[nodiscard]] static base::Expected<std::unique_ptr<ContainHelperLab>, std::string> create(Programs programs);

  ContainHelperLab(const ContainHelperLab&) = delete;
  ContainHelperLab& operator=(const ContainHelperLab&) = delete;
  ~ContainHelperLab();

  // Starts the helper (again); false when it does not listen.
  [[nodiscard]] bool startHelper();
  // Tells the helper to stop; its exit status.
  int stopHelper();

  // Where a path of the helper's view lies in the lab (what it wrote there).
  [[nodiscard]] std::filesystem::path inHelperView(const std::string& path) const;
  // Kills the helper at once (SIGKILL), as a crash would end it.
  void killHelper();

  // Puts a root-owned file of mode 0644 at `path` of the helper's view.
  void place(const std::string& path, const std::string& content) const;
  // The runtime folder and the registry, for clients.
  [[nodiscard]] std::filesystem::path runtime() const { return inHelperView("/run/vek"); }
  [[nodiscard]] std::filesystem::path registry() const { return inHelperView("/etc/vek/code-identity.json"); }

 private:
  ContainHelperLab(Programs programs, std::unique_ptr<platform::testing::PrivateNetwork> network);
  [[nodiscard]] base::Expected<void, std::string> prepare();

  Programs programs_;
  base::testing::TempFolder folder_{"vek-contain-helper"};
  std::unique_ptr<platform::testing::PrivateNetwork> network_;
  std::unique_ptr<base::testing::ChildProcess> helper_;
  bool mounted_ = false;
};

}  // namespace vek::contain::testing

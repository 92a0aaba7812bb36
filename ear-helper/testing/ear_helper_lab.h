// EarHelperLab: the real capture relay helper running as it would be installed,
// for the system tests and the benchmark. The calling thread moves into a private
// network (a veth pair whose capture side is the default route's interface); the
// helper runs there in a mount namespace of its own, with the lab's runtime
// folder as /run and the lab's code-identity registry in /etc/vek, and with only
// the capabilities its service unit grants. Clients are vek-ear-relay-probe
// processes, registered as the companion application or not.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/expected.h"
#include "base/testing/child_process.h"
#include "base/testing/temp_folder.h"
#include "platform/linux/network/testing/private_network.h"

namespace vek::ear::testing {

class EarHelperLab {
 public:
  // The helper program and the probe, as built; further programs the registry
  // lists as the companion application (a monitor, say).
  struct Programs {
    std::string helper;
    std::string probe;
    std::vector<std::string> apps = {};
    // The helper captures in promiscuous mode: its root-owned ear-promisc file
    // holds "1" (in a root folder of the helper's own, so nothing lands on the host).
    bool promiscuous = false;
  };

  // A lab with the helper listening, or why there can be none here (not root, no
  // namespaces) for a skip message.
  [[nodiscard]] static base::Expected<std::unique_ptr<EarHelperLab>, std::string> create(Programs programs);

  EarHelperLab(const EarHelperLab&) = delete;
  EarHelperLab& operator=(const EarHelperLab&) = delete;
  // Kills what is still running; the network and the lab's files go with it.
  ~EarHelperLab();

  // Tells the helper to stop and gives its exit status.
  int stopHelper();
  // Starts the helper again after it stopped; why not, if it did not listen.
  [[nodiscard]] base::Expected<void, std::string> restartHelper();
  // Where the helper listens, and the registry that says who is who.
  [[nodiscard]] std::filesystem::path runtimeFolder() const { return root() / "run" / "vek"; }
  [[nodiscard]] std::filesystem::path registry() const { return root() / "upper" / "vek" / "code-identity.json"; }
  [[nodiscard]] pid_t helperPid() const { return helper_->pid(); }

  // A probe client running `program` (the registered probe unless told otherwise),
  // with further arguments.
  [[nodiscard]] std::unique_ptr<base::testing::ChildProcess> probe(const std::string& program = {},
                                                                   const std::vector<std::string>& extra = {}) const;
  // A system root of the lab's own where the helper's units from `units` (the
  // source's packaging/systemd) are shipped, installed and approved, for a client
  // that checks the helper's installation first (--system-root); or why not.
  [[nodiscard]] base::Expected<std::filesystem::path, std::string> approvedSystemRoot(
      const std::filesystem::path& units) const;
  // A copy of the probe with one byte more: code the registry does not list.
  [[nodiscard]] std::filesystem::path stranger() const { return root() / "stranger"; }

  // `count` frames of `size` bytes that the capture filter accepts, each its own,
  // from the peer side to the capture side.
  [[nodiscard]] std::vector<std::vector<std::uint8_t>> frames(std::size_t count, std::size_t size) const;
  [[nodiscard]] platform::testing::PrivateNetwork& network() { return *network_; }
  [[nodiscard]] std::filesystem::path root() const { return folder_.path(); }

 private:
  EarHelperLab(Programs programs, std::unique_ptr<platform::testing::PrivateNetwork> network);
  [[nodiscard]] base::Expected<void, std::string> start();
  [[nodiscard]] base::Expected<void, std::string> startHelper();

  Programs programs_;
  base::testing::TempFolder folder_{"vek-ear-helper"};
  std::unique_ptr<platform::testing::PrivateNetwork> network_;
  std::unique_ptr<base::testing::ChildProcess> helper_;
};

// What a probe reported of delivered buffers.
struct Delivered {
  std::uint64_t buffers = 0;
  std::uint64_t bytes = 0;
  std::uint64_t records = 0;

  // Counts `line` in when it reports a buffer; false for any other line.
  bool count(const std::string& line);
};

// Sends `command` to a probe and gives its answer ("no answer" after 10 s of
// silence); the buffers it reports meanwhile are counted into `delivered`.
[[nodiscard]] std::string ask(base::testing::ChildProcess& probe, const std::string& command,
                              Delivered* delivered = nullptr);

// Reads a probe's reports until `records` records have been delivered, or nothing
// has come for `quiet`; other lines go to `others`.
Delivered deliveredUntil(base::testing::ChildProcess& probe, std::uint64_t records,
                         std::chrono::milliseconds quiet = std::chrono::seconds(5), std::vector<std::string>* others = nullptr);

}  // namespace vek::ear::testing

#include "platform/linux/service_manager/testing/helper_units.h"
#include "ear-helper/testing/ear_helper_lab.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/signing/build_signing.h"
#include "platform/linux/processes/testing/registry_verifier.h"
#include "ear/relay/relay_contract.h"
#include "ear/testing/frames.h"

namespace vek::ear::testing {

namespace fs = std::filesystem;
using platform::testing::PrivateNetwork;

base::Expected<std::unique_ptr<EarHelperLab>, std::string> EarHelperLab::create(Programs programs) {
  if (::geteuid() != 0) return base::Unexpected(std::string("the helper runs as root: run as root"));
  auto network = PrivateNetwork::create();
  if (!network) return base::Unexpected("no private network here: " + network.error());
  std::unique_ptr<EarHelperLab> lab(new EarHelperLab(std::move(programs), std::move(*network)));
  // On failure the half-built lab is destroyed as this returns, taking its network and folder with
  // it.
  if (auto started = lab->start(); !started) return base::Unexpected(std::move(started).error());
  return lab;
}

EarHelperLab::EarHelperLab(Programs programs, std::unique_ptr<PrivateNetwork> network)
    : programs_(std::move(programs)), network_(std::move(network)) {}

// Members are destroyed in reverse order of declaration, so the helper process goes before the
// network and the folder it has mounted.
EarHelperLab::~EarHelperLab() = default;

base::Expected<void, std::string> EarHelperLab::start() {
  // The capture side is the interface of the default route, so the helper picks
  // it without any administrator file.
  if (network_->run("ip addr add 10.9.0.1/24 dev vek-cap && ip route add default via 10.9.0.2 dev vek-cap") != 0) {
    return base::Unexpected(std::string("cannot give the capture side a default route"));
  }
  for (const char* folder : {"run", "upper/vek", "work"}) fs::create_directories(root() / folder);
  for (const char* folder : {"", "run", "upper", "upper/vek"}) ::chmod((root() / folder).c_str(), 0755);
  fs::copy_file(programs_.probe, stranger());
  std::ofstream(stranger(), std::ios::app) << '\0';
  ::chmod(stranger().c_str(), 0755);

  std::vector<platform::testing::Registered> registered = {
      {programs_.probe, std::string(base::BuildSigning::appBundleID), std::string(base::BuildSigning::teamID)},
      {programs_.helper, std::string(VEKEarHelperContract::machServiceName), std::string(base::BuildSigning::teamID)},
  };
  for (const auto& app : programs_.apps) {
    registered.push_back({app, std::string(base::BuildSigning::appBundleID), std::string(base::BuildSigning::teamID)});
  }
  std::ofstream(registry()) << platform::testing::registryListing(registered);
  ::chmod(registry().c_str(), 0644);
  return startHelper();
}

base::Expected<void, std::string> EarHelperLab::restartHelper() { return startHelper(); }

base::Expected<void, std::string> EarHelperLab::startHelper() {
  // These mounts happen inside the new mount namespace, and the overlay sends writes under /etc to
  // the upper folder. The steps are joined with &&, so a failed mount means the helper is not
  // started and the wait for its socket reports it.
  std::string script = "mount --bind " + (root() / "run").string() + " /run && " +
                       "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + (root() / "upper").string() +
                       ",workdir=" + (root() / "work").string() + " /etc && ";
  std::string enter;
  if (programs_.promiscuous) {
    // The host has no /Library, and making one would touch it: the helper gets a
    // root of its own instead, a tmpfs with every top-level entry of the real one
    // bound in (the two mounts above included) and the administrator's folder added.
    const std::string top = (root() / "top").string();
    // Top-level symbolic links are copied as links and directories are bound recursively, which
    // carries the /run and /etc mounts along. Plain files at the top level are left out.
    script += "mkdir -p " + top + " && mount -t tmpfs -o mode=0755 vek-top " + top + " && " +
              "for e in /*; do if [ -L \"$e\" ]; then cp -P \"$e\" " + top + "/; " +
              "elif [ -d \"$e\" ]; then mkdir \"" + top + "$e\" && mount --rbind \"$e\" \"" + top + "$e\"; fi; done && " +
              "mkdir -p -m 0755 \"" + top + "/Library/Application Support/VEK\" && " +
              "echo 1 > \"" + top + "/Library/Application Support/VEK/ear-promisc\" && " +
              "chmod 0644 \"" + top + "/Library/Application Support/VEK/ear-promisc\" && ";
    enter = "chroot " + top + " ";
  }
  // The service unit's capabilities, and no way to gain others.
  script += "exec " + enter + "setpriv --no-new-privs --bounding-set=-all,+net_raw,+sys_ptrace " + programs_.helper;
  const fs::path socket = runtimeFolder() / "com.vek.ear.helper.sock";
  // A helper that was killed leaves its socket behind; only a new one says it listens.
  fs::remove(socket);
  // unshare, the shell, chroot and setpriv each replace themselves with the next program, so this
  // child's pid ends up being the helper's. stopHelper and helperPid rely on that.
  helper_ = std::make_unique<base::testing::ChildProcess>(
      "/usr/bin/unshare", std::vector<std::string>{"-m", "--propagation", "private", "/bin/sh", "-c", script},
      base::testing::ChildOptions{.withStandardError = true});
  if (!helper_->valid()) return base::Unexpected(std::string("cannot start the helper"));
  // The bind mount makes the helper's socket visible at this outside path too. The wait is 5000
  // sleeps of 1 ms, so five seconds or somewhat more.
  for (int i = 0; i < 5000 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!fs::exists(socket)) {
    return base::Unexpected("the helper never listened: " + helper_->readLine(std::chrono::milliseconds(100)).value_or(""));
  }
  return {};
}

int EarHelperLab::stopHelper() {
  helper_->kill(SIGTERM);
  return helper_->wait();
}

std::unique_ptr<base::testing::ChildProcess> EarHelperLab::probe(const std::string& program,
                                                                const std::vector<std::string>& extra) const {
  // The runtime folder and the registry come first, in this order; extras such as --save follow
  // them.
  std::vector<std::string> arguments = {runtimeFolder().string(), registry().string()};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return std::make_unique<base::testing::ChildProcess>(program.empty() ? programs_.probe : program, arguments,
                                                       base::testing::ChildOptions{.withStandardError = true});
}

base::Expected<std::filesystem::path, std::string> EarHelperLab::approvedSystemRoot(
    const std::filesystem::path& units) const {
  const std::filesystem::path system = root() / "system";
  if (auto placed = platform::testing::placeHelperUnits(system, units); !placed) return base::Unexpected(placed.error());
  return system;
}

std::vector<std::vector<std::uint8_t>> EarHelperLab::frames(std::size_t count, std::size_t size) const {
  std::vector<std::vector<std::uint8_t>> out;
  const std::uint64_t self = network_->mac(PrivateNetwork::captureSide);
  const std::uint64_t peer = network_->mac(PrivateNetwork::peerSide);
  for (std::size_t i = 0; i < count; ++i) {
    auto frame = ear::testing::tcpFrame(size, self, peer);
    // The low eight bits of the index mark the frame, so index 255 ends in 255 and index 256 in 0
    // again. `size` must not be zero.
    frame.back() = static_cast<std::uint8_t>(i);
    out.push_back(std::move(frame));
  }
  return out;
}

bool Delivered::count(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  std::uint64_t found = 0;
  // Totals change only once the whole line has parsed. "buffer 3 2088 2" adds one buffer, 2088
  // bytes and 2 records, while "start ok" fails at the first number and is left to the caller.
  if (!(in >> word >> index >> size >> found) || word != "buffer") return false;
  ++buffers;
  bytes += size;
  records += found;
  return true;
}

std::string ask(base::testing::ChildProcess& probe, const std::string& command, Delivered* delivered) {
  probe.send(command + "\n");
  Delivered ignored;
  // The first line that is not a buffer report is taken as the answer, so commands must go one at
  // a time. The ten seconds start afresh with each line.
  while (const auto line = probe.readLine(std::chrono::seconds(10))) {
    if (!(delivered != nullptr ? delivered : &ignored)->count(*line)) return *line;
  }
  return "no answer";
}

Delivered deliveredUntil(base::testing::ChildProcess& probe, std::uint64_t records, std::chrono::milliseconds quiet,
                         std::vector<std::string>* others) {
  Delivered delivered;
  // Whole buffers are counted, so the total can overshoot: asked for 20 records in buffers of 8,
  // it stops at 24. Any line, not just a buffer report, restarts the `quiet` wait.
  while (delivered.records < records) {
    const auto line = probe.readLine(quiet);
    if (!line) break;
    if (!delivered.count(*line) && others != nullptr) others->push_back(*line);
  }
  return delivered;
}

}  // namespace vek::ear::testing

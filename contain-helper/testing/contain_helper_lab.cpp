#include "contain-helper/testing/contain_helper_lab.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "base/signing/build_signing.h"
#include "platform/linux/processes/testing/registry_verifier.h"
#include "contain/service/contain_contract.h"
#include "platform/linux/packet_filter/nft_anchor.h"

namespace vek::contain::testing {

namespace fs = std::filesystem;

base::Expected<std::unique_ptr<ContainHelperLab>, std::string> ContainHelperLab::create(Programs programs) {
  if (::geteuid() != 0) return base::Unexpected(std::string("the helper runs as root: run as root"));
  auto network = platform::testing::PrivateNetwork::create();
  if (!network) return base::Unexpected("no private network here: " + network.error());
  std::unique_ptr<ContainHelperLab> lab(new ContainHelperLab(std::move(programs), std::move(*network)));
  if (auto prepared = lab->prepare(); !prepared) return base::Unexpected(std::move(prepared).error());
  if (!lab->startHelper()) return base::Unexpected(std::string("the helper never listened"));
  return lab;
}

ContainHelperLab::ContainHelperLab(Programs programs, std::unique_ptr<platform::testing::PrivateNetwork> network)
    : programs_(std::move(programs)), network_(std::move(network)) {}

ContainHelperLab::~ContainHelperLab() {
  if (helper_) {
    helper_->kill(SIGKILL);
    (void)helper_->wait();
  }
  // The changes' own file system, on the host: it goes before the folder does.
  if (mounted_) (void)::umount2((folder_.path() / "changes").c_str(), MNT_DETACH);
}

namespace {

// The helper's folders that the lab reads and writes while it runs: plain folders
// bound into its view, since an overlay does not promise to show changes made
// beside it.
struct Bound {
  std::string_view inView;
  std::string_view inLab;
};
constexpr Bound bound[] = {
    {"/Library/Application Support/VEK", "vek"},
    {"/Library/Logs/VEK", "logs"},
    {"/etc/vek", "etc-vek"},
    // A socket bound through an overlay is reached only through the overlay.
    {"/run", "run"},
};

}  // namespace

fs::path ContainHelperLab::inHelperView(const std::string& path) const {
  const fs::path changes = folder_.path() / "changes";
  for (const auto& [inView, inLab] : bound) {
    if (path == inView || path.starts_with(std::string(inView) + "/")) {
      return changes / inLab / fs::path(path.substr(inView.size())).relative_path();
    }
  }
  return changes / "upper" / fs::path(path).relative_path();
}

void ContainHelperLab::place(const std::string& path, const std::string& content) const {
  const fs::path file = inHelperView(path);
  std::ofstream(file) << content;
  ::chmod(file.c_str(), 0644);
}

base::Expected<void, std::string> ContainHelperLab::prepare() {
  if (network_->run("ip addr add 10.9.0.1/24 dev vek-cap") != 0) return base::Unexpected(std::string("no address"));
  // An overlay refuses layers inside one another; the changes get a file system of
  // their own.
  const fs::path changes = folder_.path() / "changes";
  fs::create_directories(changes);
  if (::mount("tmpfs", changes.c_str(), "tmpfs", 0, "mode=0755") != 0) return base::Unexpected(std::string("cannot mount tmpfs"));
  mounted_ = true;
  for (const char* folder : {"upper", "work", "root"}) fs::create_directories(changes / folder);
  for (const auto& [inView, inLab] : bound) {
    // The folder itself, and where it is bound in the helper's view.
    for (const fs::path& made : {changes / inLab, changes / "upper" / fs::path(inView).relative_path()}) {
      fs::create_directories(made);
      for (fs::path step = made; step != changes; step = step.parent_path()) ::chmod(step.c_str(), 0755);
    }
  }
  std::vector<platform::testing::Registered> registered = {
      {programs_.helper, std::string(VEKContainContract::helperIdentifier), std::string(base::BuildSigning::teamID)}};
  for (const auto& program : programs_.registered) {
    registered.push_back({program, std::string(base::BuildSigning::appBundleID), std::string(base::BuildSigning::teamID)});
  }
  place("/etc/vek/code-identity.json", platform::testing::registryListing(registered));
  if (!programs_.pfctl.empty()) {
    const fs::path installed = inHelperView(std::string(platform::NftAnchor::pfctlPath));
    fs::create_directories(installed.parent_path());
    fs::copy_file(programs_.pfctl, installed, fs::copy_options::overwrite_existing);
    ::chmod(installed.c_str(), 0755);
  }
  return {};
}

bool ContainHelperLab::startHelper() {
  const fs::path changes = folder_.path() / "changes";
  const fs::path socket = runtime() / "com.vek.contain.helper.sock";
  // One left by a helper that was killed would look like the new one listening.
  fs::remove(socket);
  const std::string root = (changes / "root").string();
  std::string binds;
  for (const auto& [inView, inLab] : bound) {
    binds += " && mount --bind '" + (changes / inLab).string() + "' '" + root + std::string(inView) + "'";
  }
  const std::string script = "mount -t overlay overlay -o lowerdir=/,upperdir=" + (changes / "upper").string() +
                             ",workdir=" + (changes / "work").string() + " " + root +
                             " && for d in proc dev sys; do mount --rbind /$d " + root + "/$d; done" + binds +
                             " && exec chroot " + root +
                             " setpriv --no-new-privs --bounding-set=-all,+kill,+sys_ptrace,+dac_read_search,+net_admin " +
                             programs_.helper;
  helper_ = std::make_unique<base::testing::ChildProcess>(
      "/usr/bin/unshare", std::vector<std::string>{"-m", "--propagation", "private", "/bin/sh", "-c", script},
      base::testing::ChildOptions{.withStandardError = true});
  for (int i = 0; i < 5000 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return fs::exists(socket);
}

void ContainHelperLab::killHelper() {
  helper_->kill(SIGKILL);
  (void)helper_->wait();
  helper_.reset();
}

int ContainHelperLab::stopHelper() {
  helper_->kill(SIGTERM);
  const int status = helper_->wait();
  helper_.reset();
  // A socket left by a helper that was killed is replaced by the next one.
  return status;
}

}  // namespace vek::contain::testing

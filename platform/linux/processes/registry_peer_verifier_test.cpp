#include "platform/linux/processes/registry_peer_verifier.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/testing/child_process.h"
#include "platform/linux/processes/testing/registry_verifier.h"
#include "base/unique_fd.h"
#include "base/testing/temp_tree.h"

namespace vek::platform {
namespace {

// A running `sleep` checked against a registry file on disk: listed under the
// companion app's identity, it passes only while the file may be trusted.
TEST(RegistryPeerVerifier, TrustsOnlyARootOwnedRegistry) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: root-owned registry files";
  const std::filesystem::path sleep = std::filesystem::canonical("/bin/sleep");
  const std::string listing = platform::testing::registryListing(std::span(&sleep, 1));
  base::testing::ChildProcess process("/bin/sleep", {"1000"});
  ASSERT_TRUE(process.valid());
  channel::PeerProcess peer{.identity = {.pid = process.pid(), .uid = 0, .gid = 0},
                            .handles = {.pidfd = base::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, process.pid(), 0))),
                                        .procfd = {}}};
  ASSERT_TRUE(peer.handles.pidfd);
  const std::string requirement = platform::testing::registeredRequirement();

  base::testing::TempTree tree;
  (void)tree.folder("etc", 0755, 0);
  struct Case {
    const char* name;
    std::string registry;
    bool passes;
  };
  const Case cases[] = {
      {"root's, 0644", tree.file("etc/ok.json", listing, 0644, 0), true},
      {"writable by the group", tree.file("etc/group.json", listing, 0664, 0), false},
      {"owned by someone else", tree.file("etc/other.json", listing, 0644, base::testing::otherUID), false},
      {"missing", tree.path("etc/missing.json"), false},
      {"not a registry", tree.file("etc/bad.json", "{\"version\":2}", 0644, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verified = registryPeerVerifier(c.registry)->verify(requirement, peer);
    EXPECT_EQ(verified.has_value(), c.passes) << (verified ? "" : verified.error());
  }
}

}  // namespace
}  // namespace vek::platform

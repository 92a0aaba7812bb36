/*
 * Checks three layers: the decision on given credentials, the reading of credentials from status
 * text, and the choice of the group from an override file. The last test joins them, starting real
 * processes with chosen ids and handing their /proc folders to callerCheck. The tests that need
 * root-owned files or another user's processes skip themselves without root, so such a run covers
 * only the first two layers.
 */
#include "platform/linux/processes/client_group.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/signing/build_signing.h"
#include "base/testing/child_process.h"
#include "base/testing/temp_tree.h"
#include "base/unique_fd.h"

namespace vek::platform::ClientGroup {
namespace {

TEST(ClientGroup, ServesRootAndTheGroupsMembersOnly) {
  constexpr gid_t none = ~gid_t{0};  // the group does not exist
  struct Case {
    const char* name;
    std::uint32_t uid, gid;
    std::vector<std::uint32_t> groups;
    gid_t group;
    std::string problem;  // empty: served
  };
  // The last caller is in group 900 and is refused all the same: without a group to compare with,
  // only root passes, as the second row shows.
  const std::vector<Case> cases = {
      {"root, in no group", 0, 0, {}, 900, ""},
      {"root while the group does not exist", 0, 0, {}, none, ""},
      {"a member by a supplementary group", 1000, 1000, {27, 900}, 900, ""},
      {"a member by the real group", 1000, 900, {}, 900, ""},
      {"not a member", 65534, 65534, {27}, 900, "user 65534 is neither root nor a member of ops"},
      {"the group does not exist", 1000, 1000, {900}, none,
       "user 1000 is not root, and the clients' group ops does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto said = problem({.realUID = c.uid, .realGID = c.gid, .groups = c.groups},
                              c.group == none ? std::nullopt : std::optional<gid_t>(c.group), "ops");
    EXPECT_EQ(said.value_or(""), c.problem);
  }
}

TEST(ClientGroup, ReadsTheRealIdsAndGroupsOfAStatus) {
  // The real gid differs from the effective and saved ones (65534 against 900), so reading the
  // wrong column would fail the test. The FDSize line must be passed over, and the blank after 100
  // must not count as a further group.
  const std::string status =
      "Name:\tvek-contain\nUid:\t65534\t65534\t65534\t65534\nGid:\t65534\t900\t900\t65534\n"
      "FDSize:\t64\nGroups:\t27 100 \n";
  EXPECT_EQ(parseStatus(status), (Credentials{.realUID = 65534, .realGID = 65534, .groups = {27, 100}}));
  EXPECT_EQ(parseStatus("Uid:\t1\t1\t1\t1\nGid:\t2\t2\t2\t2\nGroups:\t\n"),
            (Credentials{.realUID = 1, .realGID = 2, .groups = {}}));
  EXPECT_EQ(parseStatus("Uid:\t1\t1\t1\t1\nGid:\t2\t2\t2\t2\n"), std::nullopt) << "no Groups line";
  EXPECT_EQ(parseStatus("Uid:\t1\t1\t1\nGid:\t2\t2\t2\t2\nGroups:\n"), std::nullopt) << "three uids";
  EXPECT_EQ(parseStatus("Uid:\t1\t1\t1\t1\nGid:\t2\t2\t2\t2\nGroups:\tx\n"), std::nullopt) << "a group not a number";
}

TEST(ClientGroup, TakesTheGroupFromARootOwnedFileOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: root-owned files";
  base::testing::TempTree tree;
  (void)tree.folder("etc", 0755, 0);
  struct Case {
    const char* name;
    std::string path;
    std::string group;  // empty: none, the file cannot be trusted
  };
  // Some refused files differ from an acceptable one in a single point: etc/open in its mode,
  // etc/theirs in its owner. The link points to etc/ok, which is accepted by itself, so being a
  // link is what refuses it. An empty file is an error, not a way back to the build's group.
  const std::vector<Case> cases = {
      {"no file: the build's group", tree.path("etc/none"), std::string(base::BuildSigning::clientGroup)},
      {"root's, with blanks and a line feed", tree.file("etc/ok", "  operators \nignored\n", 0644, 0), "operators"},
      {"writable by the group", tree.file("etc/open", "operators\n", 0664, 0), ""},
      {"someone else's", tree.file("etc/theirs", "operators\n", 0644, base::testing::otherUID), ""},
      {"a link", tree.link("etc/link", tree.path("etc/ok")), ""},
      {"not a group name", tree.file("etc/bad", "a b\n", 0644, 0), ""},
      {"empty", tree.file("etc/empty", "", 0644, 0), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto group = name(c.path);
    EXPECT_EQ(group.value_or(""), c.group);
    // value_or turns an error into the empty text, so this second check makes sure that a refusal
    // really is an error and not an empty name.
    EXPECT_EQ(group.has_value(), !c.group.empty()) << (group ? "" : group.error());
  }
}

// Real processes of the unprivileged user nobody, with and without the group the
// override file names (daemon, which every Debian system has), judged through
// their /proc folders as a helper's listener judges its callers.
TEST(ClientGroup, JudgesRealCallersByTheirKernelCredentials) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: runs processes as another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
  base::testing::TempTree tree;
  (void)tree.folder("etc", 0755, 0);
  const auto check = callerCheck(tree.file("etc/client-group", "daemon\n", 0644, 0));
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::string problem;  // empty: served
  };
  // The last row has the ids of a client started set-group-id: effective group 1, real group
  // 65534. It must be refused like a plain non-member, or anyone able to start such a client would
  // pass.
  const std::vector<Case> cases = {
      {"root", {}, ""},
      {"nobody, a member", {"--reuid=65534", "--regid=65534", "--groups=1"}, ""},
      {"nobody", {"--reuid=65534", "--regid=65534", "--clear-groups"}, "user 65534 is neither root nor a member of daemon"},
      {"nobody with the group as effective group only", {"--reuid=65534", "--rgid=65534", "--egid=1", "--clear-groups"},
       "user 65534 is neither root nor a member of daemon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = c.ids;
    arguments.insert(arguments.end(), {"/bin/sleep", "1000"});
    base::testing::ChildProcess process("/usr/bin/setpriv", arguments);
    ASSERT_TRUE(process.valid());
    // Once it runs sleep, setpriv has set every id.
    std::string comm;
    // Waits about a second at most (500 turns of 2 ms). A failed read gives the empty text, which
    // counts as not there yet, so the next turn tries again.
    for (int i = 0; i < 500 && comm != "sleep\n"; ++i) {
      ::usleep(2000);
      const base::UniqueFd file(::open(("/proc/" + std::to_string(process.pid()) + "/comm").c_str(), O_RDONLY));
      char buffer[32] = {};
      comm = file && ::read(file.get(), buffer, sizeof buffer - 1) > 0 ? buffer : "";
    }
    // Stops here when sleep never came up: judged earlier, the process could still have root's ids
    // and be served.
    ASSERT_EQ(comm, "sleep\n");
    channel::PeerProcess peer;
    peer.identity.pid = process.pid();
    peer.handles.procfd = base::UniqueFd(::open(("/proc/" + std::to_string(process.pid())).c_str(),
                                               O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(check(peer).value_or(""), c.problem);
  }
}

}  // namespace
}  // namespace vek::platform::ClientGroup

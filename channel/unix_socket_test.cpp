/*
 * Checks service names, socket activation, the runtime folder rules and the replacement of a stale
 * socket. The first two tests are tables that touch no files. Those on UnixSocketFolderTest work
 * with real folders and sockets in a temporary folder and are skipped unless run as root.
 */
#include "channel/unix_socket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "channel/testing/raw_client.h"
#include "base/testing/temp_folder.h"
#include "channel/testing/test_support.h"

namespace vek::channel {
namespace {

TEST(UnixSocket, ServiceNamesAreOneFileInTheRuntimeFolder) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The lengths 100 and 101 sit on either side of the limit.
  const Case cases[] = {
      {"com.vek.ear.helper", true},  {"a", true},           {std::string(100, 'a'), true},
      {std::string(101, 'a'), false}, {"", false},           {".hidden", false},
      {"../etc/passwd", false},       {"com/vek", false},    {"com vek", false},
      {"com_vek", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isServiceName(c.name), c.valid);
  }
  // The suffix is appended after the last dot's part and does not replace ".helper" as a file
  // extension.
  EXPECT_EQ(socketPath("/run/vek", "com.vek.ear.helper"), "/run/vek/com.vek.ear.helper.sock");
}

TEST(UnixSocket, TakesTheSocketTheServiceManagerHandedOverForThisName) {
  // Passed in instead of the real pid, so the environments below can be fixed texts.
  constexpr pid_t self = 4242;
  struct Case {
    const char* name;
    ActivationEnvironment environment;
    std::optional<int> fd;
  };
  // In the last case two descriptors come with one name: the names are dropped, and a count of 2
  // rules out the unnamed fallback.
  const Case cases[] = {
      {"nothing handed over", {}, std::nullopt},
      {"one unnamed socket", {.listenPid = "4242", .listenFds = "1"}, 3},
      {"meant for another process", {.listenPid = "4243", .listenFds = "1"}, std::nullopt},
      {"pid not a number", {.listenPid = "42x", .listenFds = "1"}, std::nullopt},
      {"no descriptors", {.listenPid = "4242", .listenFds = "0"}, std::nullopt},
      {"named for this service", {.listenPid = "4242", .listenFds = "2", .listenFdNames = "other:com.vek.ear.helper"}, 4},
      {"one socket named for another service", {.listenPid = "4242", .listenFds = "1", .listenFdNames = "other"}, std::nullopt},
      {"one socket of unknown name", {.listenPid = "4242", .listenFds = "1", .listenFdNames = "unknown"}, 3},
      {"several, none of this name", {.listenPid = "4242", .listenFds = "2", .listenFdNames = "a:b"}, std::nullopt},
      {"names not matching the count", {.listenPid = "4242", .listenFds = "2", .listenFdNames = "com.vek.ear.helper"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(activatedSocket(c.environment, self, "com.vek.ear.helper"), c.fd);
  }
}

class UnixSocketFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, though directory_ has already been made by
    // then.
    if (::geteuid() != 0) GTEST_SKIP() << "the runtime folder must be owned by root: run the tests as root";
  }
  base::testing::TempFolder directory_{"vek-channel"};
};

TEST_F(UnixSocketFolderTest, TrustsOnlyAFolderNoOneButRootMayWrite) {
  const auto root = directory_.path();
  // create_directory is subject to the umask, so the wider modes are set by a separate chmod.
  std::filesystem::create_directory(root / "open");
  ::chmod((root / "open").c_str(), 0777);
  std::filesystem::create_directory(root / "group");
  ::chmod((root / "group").c_str(), 0775);
  std::filesystem::create_directory(root / "nobodys");
  // Giving a folder to another user needs root as well.
  ASSERT_EQ(::chown((root / "nobodys").c_str(), 65534, 65534), 0);
  // Points at the folder the first case accepts, so only being a link can cause the refusal.
  std::filesystem::create_directory_symlink(root, root / "link");
  std::ofstream(root / "file").put('x');
  struct Case {
    const char* name;
    std::filesystem::path path;
    bool create;
    bool trusted;
  };
  const Case cases[] = {
      {"root's own", root, false, true},
      {"missing", root / "missing", false, false},
      {"missing, made", root / "made", true, true},
      {"writable by all", root / "open", false, false},
      {"writable by the group", root / "group", false, false},
      {"owned by another user", root / "nobodys", false, false},
      {"a link to a good folder", root / "link", false, false},
      {"a file", root / "file", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!runtimeDirectoryProblem(c.path, c.create).has_value(), c.trusted);
  }
  struct stat made{};
  ASSERT_EQ(::stat((root / "made").c_str(), &made), 0);
  // Holds under a usual umask such as 022, which takes nothing from 0755. The mask 07777 also
  // shows stray setuid, setgid or sticky bits.
  EXPECT_EQ(made.st_mode & 07777, 0755u);
}

TEST_F(UnixSocketFolderTest, ListensOpenToAllAndReplacesOnlyAStaleSocket) {
  const auto path = socketPath(directory_.path(), "com.vek.test");
  {
    // Closing this descriptor at the end of the block leaves the socket file behind, which is the
    // stale file the second listenAt meets.
    auto first = listenAt(path);
    ASSERT_TRUE(first) << first.error();
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Exact whatever the umask, because listenAt sets the mode with chmod after bind.
    EXPECT_EQ(info.st_mode & 0777, 0666u);
    EXPECT_TRUE(isListeningUnixStream(first->get()));
    // Someone still listens there.
    EXPECT_FALSE(listenAt(path));
  }
  // Its listener has gone; the file it left is replaced.
  auto second = listenAt(path);
  ASSERT_TRUE(second) << second.error();
  // Shows that the path now leads to the new listener and not to the old file.
  EXPECT_TRUE(testing::connectRaw(path));

  const auto plain = directory_.path() / "plain";
  std::ofstream(plain).put('x');
  // Something that is not a socket must be refused, not replaced.
  EXPECT_FALSE(listenAt(plain));
}

}  // namespace
}  // namespace vek::channel

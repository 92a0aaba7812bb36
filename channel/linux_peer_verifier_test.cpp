/*
 * Checks the peer verifier against a live child process: file identities come from the kernel
 * through /proc, while code facts are supplied by lambdas or left out. The fixture starts a shell
 * and opens a pidfd on it, and each peer gets a duplicate to own. Creating the trigger file makes
 * the shell execute `sleep` under the same pid, which stages a change of program.
 */
#include "channel/linux_peer_verifier.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/testing/child_process.h"
#include "base/testing/temp_folder.h"
#include "channel/testing/test_support.h"
#include "base/unique_fd.h"

namespace vek::channel {
namespace {

using base::testing::ChildProcess;

constexpr std::string_view requirement = "anchor apple generic and identifier \"com.vek.app\"";

// Has to fill all five fields as fileOf does, since equality compares them all. stat follows
// links, so /proc/<pid>/exe and the program's own path give the same identity.
ExecutableIdentity identityOfFile(const std::string& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return {.device = info.st_dev,
          .inode = info.st_ino,
          .size = info.st_size,
          .modifiedNs = info.st_mtim.tv_sec * 1'000'000'000 + info.st_mtim.tv_nsec,
          .changedNs = info.st_ctim.tv_sec * 1'000'000'000 + info.st_ctim.tv_nsec};
}

// A real process to check, with the pidfd a connection would have of it.
class LinuxPeerVerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(process_.valid());
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, process_.pid(), 0)));
    ASSERT_TRUE(pidfd_);
  }
  // A peer as a connection holds it, with a handle of its own on the process.
  PeerProcess peer() const {
    // Without a procfd, fileOf looks the file up by pid and must then ask the pidfd whether the
    // process has ended.
    return {.identity = {.pid = process_.pid(), .uid = ::geteuid(), .gid = ::getegid()},
            .handles = {.pidfd = base::UniqueFd(::dup(pidfd_.get())), .procfd = {}}};
  }

  // Runs `sh` until `trigger` exists, then becomes `sleep`.
  base::testing::TempFolder directory_{"vek-channel"};
  const std::filesystem::path trigger_ = directory_.path() / "go";
  ChildProcess process_{"/bin/sh",
                        {"-c", "while [ ! -e " + trigger_.string() + " ]; do sleep 0.01; done; exec sleep 1000"}};
  base::UniqueFd pidfd_;
};

TEST_F(LinuxPeerVerifierTest, AcceptsOnlyCodeWhoseFactsSatisfyTheRequirement) {
  const base::CodeFacts app{.anchor = base::CodeAnchor::appleGeneric, .identifier = "com.vek.app"};
  const base::CodeFacts other{.anchor = base::CodeAnchor::appleGeneric, .identifier = "com.vek.other"};
  struct Case {
    const char* name;
    std::string_view requirement;
    std::optional<base::CodeFacts> facts;
    bool accepted;
  };
  // The refusals come from different steps of verify: facts that fall short fail satisfiedBy,
  // missing facts return before that, and a text that does not parse returns before the lambda is
  // asked.
  const Case cases[] = {
      {"facts that satisfy", requirement, app, true},
      {"facts that do not", requirement, other, false},
      {"unsigned code", requirement, base::CodeFacts{}, false},
      {"no facts to be had", requirement, std::nullopt, false},
      {"a requirement that does not parse", "anchor nobody", app, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int32_t askedFor = 0;
    LinuxPeerVerifier verifier([&](std::int32_t pid) -> base::Expected<base::CodeFacts, std::string> {
      askedFor = pid;
      if (!c.facts) return base::Unexpected(std::string("none to be had"));
      return *c.facts;
    });
    const auto verified = verifier.verify(c.requirement, peer());
    EXPECT_EQ(verified.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(askedFor, process_.pid());
      EXPECT_EQ(*verified, identityOfFile("/proc/" + std::to_string(process_.pid()) + "/exe"));
    }
  }
}

TEST_F(LinuxPeerVerifierTest, SeesTheProcessExecuteAnotherProgramAndEnd) {
  LinuxPeerVerifier verifier(nullptr);
  const auto shell = verifier.executableOf(peer());
  ASSERT_TRUE(shell);
  EXPECT_EQ(*shell, identityOfFile(std::filesystem::canonical("/bin/sh")));

  std::ofstream(trigger_).put('x');
  std::optional<ExecutableIdentity> now = shell;
  // The shell's short sleeps do not replace the shell, so the identity changes only at the final
  // exec. That gets at least 3 seconds (3000 waits of 1 ms); a lost identity also ends the loop
  // and fails the assertion below.
  for (int i = 0; i < 3000 && now == shell; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    now = verifier.executableOf(peer());
  }
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, identityOfFile(std::filesystem::canonical("/bin/sleep")));

  // The signal is not instant, so the process is waited for before the look-ups that expect it
  // gone.
  process_.kill(SIGKILL);
  (void)process_.wait();
  EXPECT_EQ(verifier.executableOf(peer()), std::nullopt);
  EXPECT_FALSE(verifier.verify(requirement, peer()));
}

TEST_F(LinuxPeerVerifierTest, APeerWithoutPidfdIsNeverVouchedFor) {
  // These facts would meet the requirement below; the missing pidfd alone makes fileOf give up,
  // though the process still runs.
  LinuxPeerVerifier verifier([](std::int32_t) { return base::CodeFacts{.anchor = base::CodeAnchor::apple}; });
  PeerProcess withoutPidfd = peer();
  withoutPidfd.handles.pidfd.reset();
  EXPECT_EQ(verifier.executableOf(withoutPidfd), std::nullopt);
  EXPECT_FALSE(verifier.verify("anchor apple", withoutPidfd));
}

TEST_F(LinuxPeerVerifierTest, WithoutCodeFactsNoCodeIsVouchedFor) {
  const auto verifier = factlessPeerVerifier();
  // The identity needs no code facts, so this succeeds; verify gets equally far, then refuses
  // because its facts source is empty.
  EXPECT_TRUE(verifier->executableOf(peer()));
  EXPECT_FALSE(verifier->verify("anchor apple generic", peer()));
}

}  // namespace
}  // namespace vek::channel

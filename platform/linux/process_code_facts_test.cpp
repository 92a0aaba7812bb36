// Code facts of real processes: the test program itself and children running
// copies of the system shell, with registries in a private folder.
#include "platform/linux/process_code_facts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "contain/testing/temp_tree.h"
#include "platform/linux/code_identity_registry.h"

namespace vek::platform {
namespace {

namespace fs = std::filesystem;
using base::CodeAnchor;
using base::CodeFacts;
using base::VEKSHA256;
using contain::testing::TempTree;

const std::string shell = fs::canonical("/bin/sh").string();

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Hashed in one piece, apart from the streaming reader under test.
VEKSHA256::Digest digestOf(const std::string& path) { return VEKSHA256::hash(contents(path)); }

// A copy of the shell at `path`, a file of its own (its own inode).
void copyShell(const std::string& path) {
  fs::copy_file(shell, path, fs::copy_options::overwrite_existing);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
}

// Puts new content at `path` the way an update does: a new file renamed over it.
void replaceFile(const std::string& path, const std::string& content) {
  const std::string next = path + ".next";
  std::ofstream(next, std::ios::binary) << content;
  fs::permissions(next, fs::perms::owner_all);
  fs::rename(next, path);
}

std::string registryText(const std::vector<std::pair<VEKSHA256::Digest, CodeFacts>>& entries) {
  std::string list;
  for (const auto& [digest, facts] : entries) {
    if (!list.empty()) list += ',';
    list += CodeIdentityRegistry::entry(digest, facts);
  }
  return "{\"version\":1,\"executables\":[" + list + "]}";
}

// Registry bytes from a file, with no ownership rules: those are the business of
// whoever supplies the source.
ProcessCodeFacts::RegistrySource fileSource(const std::string& path) {
  return [path]() -> base::Expected<std::vector<std::uint8_t>, std::string> {
    if (!fs::exists(path)) return base::Unexpected(std::string("missing"));
    const std::string text = contents(path);
    return std::vector<std::uint8_t>(text.begin(), text.end());
  };
}

// A shell child running `script`, talked to over its standard streams. It ends when
// its input closes; the destructor makes sure of that and reaps it.
class Child {
 public:
  Child(const std::string& program, const std::string& script) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(input[0], STDIN_FILENO);
      ::dup2(output[1], STDOUT_FILENO);
      ::execl(program.c_str(), "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    toChild_ = input[1];
    fromChild_ = output[0];
  }
  ~Child() {
    closeInput();
    if (fromChild_ >= 0) ::close(fromChild_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::int32_t pid() const { return pid_; }
  // The next line the child writes; empty when it ended without one.
  std::string line() {
    std::string text;
    char c = 0;
    while (::read(fromChild_, &c, 1) == 1 && c != '\n') text += c;
    return text;
  }
  void send(const std::string& text) { (void)!::write(toChild_, text.data(), text.size()); }
  void closeInput() {
    if (toChild_ >= 0) ::close(toChild_);
    toChild_ = -1;
  }
  // Kills it and waits until it has exited; a zombie unless `reap`.
  void end(bool reap) {
    ::kill(pid_, SIGKILL);
    if (reap) {
      ::waitpid(pid_, nullptr, 0);
      reaped_ = true;
    } else {
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    }
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  bool reaped_ = false;
};

// Says "ready" once it runs, then waits for its input to close.
constexpr const char* waiting = "echo ready; read x";

class ProcessCodeFactsTest : public ::testing::Test {
 protected:
  ProcessCodeFactsTest() : registry(tree.path("code-identity.json")), server(tree.path("server")) { copyShell(server); }
  void writeRegistry(const std::vector<std::pair<VEKSHA256::Digest, CodeFacts>>& entries) const {
    std::ofstream(registry, std::ios::binary | std::ios::trunc) << registryText(entries);
  }

  TempTree tree;
  const std::string registry;
  const std::string server;
  const CodeFacts serverFacts{CodeAnchor::appleGeneric, "com.vek.server", "ABCDE12345", {"com.vek.listen"}};
};

TEST_F(ProcessCodeFactsTest, TheRegisteredFactsOfTheExecutableAProcessRuns) {
  const CodeFacts selfFacts{CodeAnchor::apple, "com.vek.tests", "", {}};
  writeRegistry({{digestOf("/proc/self/exe"), selfFacts}, {digestOf(server), serverFacts}});
  ProcessCodeFacts code(fileSource(registry));
  EXPECT_EQ(code.facts(::getpid()), selfFacts);

  Child child(server, waiting);
  ASSERT_EQ(child.line(), "ready");
  EXPECT_EQ(code.facts(child.pid()), serverFacts);

  const std::string stranger = tree.path("stranger");
  copyShell(stranger);
  std::ofstream(stranger, std::ios::binary | std::ios::app) << "not the registered bytes";
  Child unlisted(stranger, waiting);
  ASSERT_EQ(unlisted.line(), "ready");
  EXPECT_EQ(code.facts(unlisted.pid()), CodeFacts{}) << "readable, but without an anchor";
}

TEST_F(ProcessCodeFactsTest, AnExecutableReplacedOnDiskStillHashesAsTheInodeTheProcessRuns) {
  writeRegistry({{digestOf(server), serverFacts}});
  ProcessCodeFacts code(fileSource(registry));
  Child before(server, waiting);
  ASSERT_EQ(before.line(), "ready");

  replaceFile(server, contents(shell) + "tampered");
  EXPECT_EQ(code.facts(before.pid()), serverFacts);
  Child after(server, waiting);
  ASSERT_EQ(after.line(), "ready");
  EXPECT_EQ(code.facts(after.pid()), CodeFacts{});

  fs::remove(server);
  EXPECT_EQ(code.facts(before.pid()), serverFacts) << "deleted, still running";
}

TEST_F(ProcessCodeFactsTest, ARegistryThatCannotBeReadGivesNoProcessAnAnchor) {
  ProcessCodeFacts missing(fileSource(registry));
  EXPECT_EQ(missing.facts(::getpid()), CodeFacts{});

  writeRegistry({{digestOf("/proc/self/exe"), serverFacts}});
  std::ofstream(registry, std::ios::binary | std::ios::app) << ",";
  ProcessCodeFacts malformed(fileSource(registry));
  EXPECT_EQ(malformed.facts(::getpid()), CodeFacts{});
}

TEST_F(ProcessCodeFactsTest, NoFactsWithoutALiveProcessRunningItsExecutable) {
  writeRegistry({{digestOf(server), serverFacts}});
  ProcessCodeFacts code(fileSource(registry));
  EXPECT_EQ(code.facts(0), std::nullopt);
  EXPECT_EQ(code.facts(-1), std::nullopt);

  Child zombie(server, waiting);
  ASSERT_EQ(zombie.line(), "ready");
  zombie.end(false);
  EXPECT_EQ(code.facts(zombie.pid()), std::nullopt) << "exited, not yet reaped";

  Child gone(server, waiting);
  ASSERT_EQ(gone.line(), "ready");
  gone.end(true);
  EXPECT_EQ(code.facts(gone.pid()), std::nullopt);
}

TEST_F(ProcessCodeFactsTest, AnOpenedExecutableKnowsWhenItsProcessMovesOn) {
  // The second program is another copy, so that executing it changes the inode.
  const std::string next = tree.path("next");
  copyShell(next);
  Child child(server, "echo ready; read x; exec " + next + " -c 'echo moved; read x'");
  ASSERT_EQ(child.line(), "ready");
  const auto running = RunningExecutable::open(child.pid());
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->stillRunning());
  EXPECT_EQ(hashFile(running->fd()), digestOf(server));

  child.send("\n");
  ASSERT_EQ(child.line(), "moved");
  EXPECT_FALSE(running->stillRunning()) << "executed another file";
  const auto moved = RunningExecutable::open(child.pid());
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->stillRunning());

  child.end(true);
  EXPECT_FALSE(moved->stillRunning()) << "ended";
}

TEST_F(ProcessCodeFactsTest, AProcessThatMovesOnWhileItsExecutableIsHashedHasNoFacts) {
  const std::string next = tree.path("next");
  copyShell(next);
  writeRegistry({{digestOf(server), serverFacts}, {digestOf(next), serverFacts}});
  struct Case {
    std::string name;
    std::function<void(Child&)> moveOn;
  };
  const std::vector<Case> cases = {
      {"executes another file",
       [](Child& child) {
         child.send("\n");
         ASSERT_EQ(child.line(), "moved");
       }},
      {"ends", [](Child& child) { child.end(false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child child(server, "echo ready; read x; exec " + next + " -c 'echo moved; read x'");
    ASSERT_EQ(child.line(), "ready");
    ProcessCodeFacts code(fileSource(registry), [&](int fd) {
      const auto digest = hashFile(fd);
      c.moveOn(child);
      return digest;
    });
    EXPECT_EQ(code.facts(child.pid()), std::nullopt);
  }
}

TEST_F(ProcessCodeFactsTest, EachVersionOfAnExecutableIsHashedOnce) {
  writeRegistry({{digestOf(server), serverFacts}});
  ProcessCodeFacts code(fileSource(registry));
  Child first(server, waiting);
  Child second(server, waiting);
  ASSERT_EQ(first.line(), "ready");
  ASSERT_EQ(second.line(), "ready");
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(code.facts(first.pid()), serverFacts);
    EXPECT_EQ(code.facts(second.pid()), serverFacts);
  }
  EXPECT_EQ(code.executablesHashed(), 1U);

  // Replacing the file gives the new one a version of its own (and the old one a
  // new change time, as it loses its name): each is hashed once more, then cached.
  replaceFile(server, contents(shell) + "v2");
  Child third(server, waiting);
  ASSERT_EQ(third.line(), "ready");
  EXPECT_EQ(code.facts(third.pid()), CodeFacts{});
  EXPECT_EQ(code.facts(first.pid()), serverFacts);
  const auto hashed = code.executablesHashed();
  EXPECT_GT(hashed, 1U);
  EXPECT_EQ(code.facts(third.pid()), CodeFacts{});
  EXPECT_EQ(code.facts(first.pid()), serverFacts);
  EXPECT_EQ(code.executablesHashed(), hashed);
}

TEST(HashFile, StreamsTheWholeFile) {
  TempTree tree;
  // Several read buffers long, and not a multiple of one.
  std::string content;
  for (int i = 0; content.size() < 300'000; ++i) content += std::to_string(i) + ",";
  const std::string path = tree.file("data", content);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(hashFile(fd), VEKSHA256::hash(content));
  ::close(fd);

  const int folder = ::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  EXPECT_EQ(hashFile(folder), std::nullopt);
  ::close(folder);
}

}  // namespace
}  // namespace vek::platform

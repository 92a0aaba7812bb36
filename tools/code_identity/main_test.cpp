// The registration tool as an administrator runs it: standard output, standard
// error and the exit status, on real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "contain/testing/temp_tree.h"
#include "platform/linux/code_identity_registry.h"

extern char** environ;

namespace vek::tools {
namespace {

using contain::testing::TempTree;

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `program` with `arguments` (no shell), its two streams into files of `tree`.
ToolRun run(const TempTree& tree, const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> words = {program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string out = tree.path("run.out");
  const std::string err = tree.path("run.err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ToolRun result;
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return result;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = contents(out);
  result.err = contents(err);
  return result;
}

TEST(CodeIdentityTool, PrintsAnEntryTheRegistryAccepts) {
  TempTree tree;
  const std::string tool = VEK_CODE_IDENTITY_TOOL;
  const auto printed = run(tree, tool, {tool, "/bin/sh"});
  ASSERT_EQ(printed.status, 0) << printed.err;
  EXPECT_EQ(printed.err, "");
  ASSERT_EQ(std::count(printed.out.begin(), printed.out.end(), '\n'), 2);
  const std::string first = printed.out.substr(0, printed.out.find('\n'));

  const std::string registry = "{\"version\":1,\"executables\":[" + first + "]}";
  const auto parsed = platform::CodeIdentityRegistry::parse(
      std::span(reinterpret_cast<const std::uint8_t*>(registry.data()), registry.size()));
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->executables.size(), 1U);
  const auto& [sha256, facts] = *parsed->executables.begin();
  EXPECT_EQ(facts, (base::CodeFacts{base::CodeAnchor::appleGeneric, "vek-code-identity", "", {}}));

  // An independent hasher over the same bytes, several read buffers long.
  const auto reference = run(tree, "/usr/bin/sha256sum", {tool});
  ASSERT_EQ(reference.status, 0);
  EXPECT_EQ(sha256, reference.out.substr(0, 64));
}

TEST(CodeIdentityTool, RefusesWhatIsNotAReadableFile) {
  TempTree tree;
  const std::string tool = VEK_CODE_IDENTITY_TOOL;
  const auto missing = run(tree, tool, {tree.path("missing"), "/bin/sh", tree.root()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(std::count(missing.out.begin(), missing.out.end(), '\n'), 1) << "the readable one is still printed";
  EXPECT_EQ(missing.err, "vek-code-identity: " + tree.path("missing") + ": No such file or directory\n" +
                             "vek-code-identity: " + tree.root() + ": not a regular file that could be read whole\n");

  const auto bare = run(tree, tool, {});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.err, "usage: vek-code-identity EXECUTABLE...\n");
}

}  // namespace
}  // namespace vek::tools

// The registration tool as an administrator runs it: standard output, standard
// error and the exit status, on real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/testing/temp_tree.h"
#include "platform/linux/code_identity_registry.h"
#include "tools/testing/tool_run.h"

namespace vek::tools {
namespace {

using base::testing::TempTree;
using testing::runTool;

// The tool is run on its own executable, which gives a known file name and a file large enough to
// matter, plus a second path to show that entries come one per line in argument order.
TEST(CodeIdentityTool, PrintsAnEntryTheRegistryAccepts) {
  const std::string tool = VEK_CODE_IDENTITY_TOOL;
  const auto printed = runTool(tool, {tool, "/bin/sh"});
  ASSERT_EQ(printed.status, 0) << printed.err;
  EXPECT_EQ(printed.err, "");
  ASSERT_EQ(std::count(printed.out.begin(), printed.out.end(), '\n'), 2);
  const std::string first = printed.out.substr(0, printed.out.find('\n'));

  // An entry is only a list element, so it is wrapped in the smallest registry around it before
  // the parser can judge it.
  const std::string registry = "{\"version\":1,\"executables\":[" + first + "]}";
  const auto parsed = platform::CodeIdentityRegistry::parse(
      std::span(reinterpret_cast<const std::uint8_t*>(registry.data()), registry.size()));
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->executables.size(), 1U);
  const auto& [sha256, facts] = *parsed->executables.begin();
  // The identifier is the last component of the tool's path; team and entitlements stay empty in
  // the template.
  EXPECT_EQ(facts, (base::CodeFacts{base::CodeAnchor::appleGeneric, "vek-code-identity", "", {}}));

  // An independent hasher over the same bytes, several read buffers long.
  const auto reference = runTool("/usr/bin/sha256sum", {tool});
  ASSERT_EQ(reference.status, 0);
  // `sha256sum` prints 64 hexadecimal digits ahead of the file name.
  EXPECT_EQ(sha256, reference.out.substr(0, 64));
}

TEST(CodeIdentityTool, RefusesWhatIsNotAReadableFile) {
  TempTree tree;
  const std::string tool = VEK_CODE_IDENTITY_TOOL;
  // The readable file stands between two failing ones: its entry must still appear, and its
  // success must not reset the exit status to 0. The directory can be opened, so it is refused at
  // hashing, with a different message from the missing path.
  const auto missing = runTool(tool, {tree.path("missing"), "/bin/sh", tree.root()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(std::count(missing.out.begin(), missing.out.end(), '\n'), 1) << "the readable one is still printed";
  EXPECT_EQ(missing.err, "vek-code-identity: " + tree.path("missing") + ": No such file or directory\n" +
                             "vek-code-identity: " + tree.root() + ": not a regular file that could be read whole\n");

  // Without arguments the usage text is an error: standard error and status 2, distinct from the 1
  // of a failed file.
  const auto bare = runTool(tool, {});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.err, "usage: vek-code-identity EXECUTABLE...\n");
}

}  // namespace
}  // namespace vek::tools

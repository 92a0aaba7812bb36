// The tool as people run it: what reaches standard output and the exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ear/capture/bpf_program.h"
#include "tools/testing/tool_run.h"

namespace vek::tools {
namespace {

// The testing:: qualifier is needed: without it the name would find this one-argument wrapper
// first.
testing::ToolRun runTool(const std::vector<std::string>& arguments) {
  return testing::runTool(VEK_DECODE_TOOL, arguments);
}

TEST(DecodeTool, PrintFilterPrintsTheInstalledProgramOnly) {
  const testing::ToolRun run = runTool({"--print-filter"});
  EXPECT_EQ(run.status, 0);
  // Equality over the whole text, so a stray message on standard output fails too; the newline is
  // the one main adds.
  EXPECT_EQ(run.out, ear::BPFProgram::ddText() + "\n");
}

TEST(DecodeTool, BadInputIsRefusedWithoutOutput) {
  // Status 1 stands for a file that cannot be read as a capture, 2 for a command line parseOptions
  // refuses.
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{"/nonexistent/capture.pcap"}, 1},
      {{"/bin/sh"}, 1},  // not a capture
      {{"--flows", "--idle", "x", "a.pcap"}, 2},
      {{}, 2},
  };
  for (const auto& [arguments, status] : cases) {
    SCOPED_TRACE(arguments.empty() ? std::string("no arguments") : arguments.front());
    const testing::ToolRun run = runTool(arguments);
    EXPECT_EQ(run.status, status);
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace vek::tools

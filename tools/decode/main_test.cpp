// The tool as people run it: what reaches standard output and the exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "ear/capture/bpf_program.h"

namespace vek::tools {
namespace {

struct ToolRun {
  std::string out;
  int status = -1;
};

ToolRun runTool(const std::string& arguments) {
  ToolRun run;
  FILE* pipe = ::popen((std::string(VEK_DECODE_TOOL) + " " + arguments + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return run;
  char chunk[4096];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) run.out.append(chunk, n);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(DecodeTool, PrintFilterPrintsTheInstalledProgramOnly) {
  const ToolRun run = runTool("--print-filter");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, ear::BPFProgram::ddText() + "\n");
}

TEST(DecodeTool, BadInputIsRefusedWithoutOutput) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"/nonexistent/capture.pcap", 1},
      {"/bin/sh", 1},  // not a capture
      {"--flows --idle x a.pcap", 2},
      {"", 2},
  };
  for (const auto& [arguments, status] : cases) {
    SCOPED_TRACE(arguments);
    const ToolRun run = runTool(arguments);
    EXPECT_EQ(run.status, status);
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace vek::tools

// vek-ear-decode: decodes a capture file, or a live capture, through the client's
// delivery path and prints JSON lines. Standard output carries only those lines;
// messages go to standard error.
#include <iostream>
#include <string_view>
#include <vector>

#include "ear/capture/bpf_program.h"
#include "tools/decode/options.h"
#include "tools/decode/print_records.h"

int main(int argc, char** argv) {
  using namespace vek::tools;
  std::ios::sync_with_stdio(false);
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto options = parseOptions(args);
  if (!options) {
    std::cerr << "vek-ear-decode: " << options.error() << "\n" << usage << flowExportUsage;
    return 2;
  }
  // Live lines are read as they come, one at a time.
  if (options->live) std::cout << std::unitbuf;
  switch (options->mode) {
    case Options::Mode::help:
      std::cout << usage << flowExportUsage;
      return 0;
    case Options::Mode::printFilter:
      std::cout << vek::ear::BPFProgram::ddText() << '\n' << std::flush;
      return std::cout ? 0 : 1;
    case Options::Mode::flows:
      return printFlows(*options, std::cout, std::cerr);
    case Options::Mode::ipfix:
      return exportFlows(*options, std::cout, std::cerr);
    case Options::Mode::records:
      return printRecords(*options, std::cout, std::cerr);
  }
  return 2;
}

// The command line of vek-ear-decode.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace vek::tools {

struct Options {
  enum class Mode { records, flows, printFilter, help };

  Mode mode = Mode::records;
  bool raw = false;                 // the file holds raw capture records, not pcap
  std::set<std::uint64_t> ownMACs;  // this host's addresses, for the full-ear verdict
  std::optional<std::int64_t> maxFlows;  // the flow table's default when absent
  std::optional<double> idle;       // expire flows idle longer than this at the end
  std::string path;
};

inline constexpr std::string_view usage =
    "usage: vek-ear-decode [--bpf] [--own-mac MAC]... FILE\n"
    "       vek-ear-decode --flows [--max-flows N] [--idle SECONDS] [--bpf] FILE\n"
    "       vek-ear-decode --print-filter\n"
    "  FILE        a pcap file of an Ethernet link (with --bpf: raw capture records)\n"
    "  --own-mac   an address of this host, for the full-ear verdict (repeatable)\n"
    "  --flows     count flows instead of printing frames\n"
    "  --print-filter  print the installed capture filter as a C initialiser listing\n";

// The options, or what is wrong with the arguments (program name excluded).
[[nodiscard]] base::Expected<Options, std::string> parseOptions(std::span<const std::string_view> args);

}  // namespace vek::tools

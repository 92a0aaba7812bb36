// The command line of vek-ear-decode.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "tools/flow_export/flow_export_options.h"

namespace vek::tools {

// A capture on a live interface instead of a file.
struct LiveCapture {
  std::string interface;
  std::optional<std::int64_t> count;  // stop after this many records
  std::optional<double> seconds;      // stop after this long
  bool promiscuous = false;
  std::string writePath;  // also save the captured frames here as pcap; empty: not

  friend bool operator==(const LiveCapture&, const LiveCapture&) = default;
};

struct Options {
  enum class Mode { records, flows, ipfix, printFilter, help };

  Mode mode = Mode::records;
  bool raw = false;                 // the file holds raw capture records, not pcap
  std::set<std::uint64_t> ownMACs;  // this host's addresses, for the full-ear verdict
  std::optional<std::int64_t> maxFlows;  // the flow table's default when absent
  std::optional<double> idle;       // expire flows idle longer than this at the end
  std::string path;
  std::optional<LiveCapture> live;  // then there is no path
  FlowExportOptions flowExport;     // with Mode::ipfix
};

inline constexpr std::string_view usage =
    "usage: vek-ear-decode [--bpf] [--own-mac MAC]... FILE\n"
    "       vek-ear-decode --flows [--max-flows N] [--idle SECONDS] [--bpf] FILE\n"
    "       vek-ear-decode --live IFACE [--count N] [--seconds S] [--promisc] [--write FILE.pcap]\n"
    "                      [--own-mac MAC]... [--flows [--max-flows N] [--idle SECONDS]]\n"
    "       vek-ear-decode --ipfix HOST:PORT [--active-timeout S] [--idle-timeout S]\n"
    "                      [--observation-domain N] [--bpf] FILE | --live IFACE ...\n"
    "       vek-ear-decode --print-filter\n"
    "  FILE        a pcap file of an Ethernet link (with --bpf: raw capture records)\n"
    "  --own-mac   an address of this host, for the full-ear verdict (repeatable)\n"
    "  --flows     count flows instead of printing frames\n"
    "  --ipfix     export the flows to an IPFIX collector over UDP, with the capture's times,\n"
    "              and print what was sent\n"
    "  --live      capture on interface IFACE (root) until Ctrl-C, N records or S seconds;\n"
    "              --promisc for the whole segment, --write to save the frames as pcap\n"
    "  --print-filter  print the installed capture filter as a C initialiser listing\n";

// The options, or what is wrong with the arguments (program name excluded).
[[nodiscard]] base::Expected<Options, std::string> parseOptions(std::span<const std::string_view> args);

}  // namespace vek::tools

// The command line of vek-ear-monitor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "tools/flow_export/flow_export_options.h"

namespace vek::tools {

struct MonitorOptions {
  enum class Mode : std::uint8_t { watch, registerHelper, help };

  Mode mode = Mode::watch;
  std::optional<double> seconds;     // end after this long
  std::optional<std::int64_t> count;  // end after this many frames
  bool frames = false;               // a JSON line per frame as it arrives
  bool flows = false;                // the flow table on every tick
  bool devices = false;              // the device table on every tick
  bool devicesLog = false;           // a journal entry per new or changed device
  bool json = false;                 // every line JSON
  std::string writePath;             // save the frames as pcap; empty: not
  bool overwrite = false;            // --write may empty a file already there
  double stallSeconds = 15;          // no growth for this long is a stall
  std::string runtimeDirectory = "/run/vek";
  std::string registry = "/etc/vek/code-identity.json";
  std::string systemRoot = "/";      // whose systemd units say how the helper is installed
  FlowExportOptions flowExport;      // --ipfix and its time-outs

  friend bool operator==(const MonitorOptions&, const MonitorOptions&) = default;
};

inline constexpr std::string_view monitorUsage =
    "usage: vek-ear-monitor [--seconds S] [--count N] [--frames] [--flows] [--devices] [--devices-log] [--json]\n"
    "                       [--write FILE.pcap [--overwrite]] [--stall-seconds S]\n"
    "                       [--runtime-dir DIR] [--registry FILE] [--system-root DIR]\n"
    "                       [--ipfix HOST:PORT [--active-timeout S] [--idle-timeout S]\n"
    "                        [--observation-domain N]]\n"
    "       vek-ear-monitor --register [--system-root DIR]\n"
    "  Watches the network through the capture relay helper and prints its status\n"
    "  once a second until Ctrl-C, S seconds or N frames.\n"
    "  --frames         a JSON line per frame, as vek-ear-decode prints them\n"
    "  --flows          the flows seen, on every tick\n"
    "  --devices        the devices seen, on every tick\n"
    "  --devices-log    a journal entry for each device seen first or with new addresses\n"
    "  --json           JSON lines instead of text\n"
    "  --write          save the frames as pcap in a new file\n"
    "  --overwrite      let --write empty and write over a file already there\n"
    "  --stall-seconds  how long without new frames counts as stalled (15)\n"
    "  --runtime-dir    where the helper listens (/run/vek)\n"
    "  --registry       the code-identity registry the helper is checked against\n"
    "                   (/etc/vek/code-identity.json)\n"
    "  --system-root    the system whose units install the helper (/)\n"
    "  --register       install the helper's units (root) and say what approves it\n";

// The options, or what is wrong with the arguments (program name excluded).
[[nodiscard]] base::Expected<MonitorOptions, std::string> parseMonitorOptions(std::span<const std::string_view> args);

}  // namespace vek::tools

// MonitorFeed: the frames the relay delivers, taken in on the connection's thread
// and read from the monitor's ticks: the network view, the frame lines of
// --frames, the pcap file of --write, the flow export of --ipfix, and the end of
// a --count run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ear/client/relay_frame_pump.h"
#include "tools/decode/pcap_writer.h"
#include "tools/flow_export/flow_exporter.h"
#include "tools/monitor/monitor_screen.h"
#include "tools/monitor/network_view.h"

namespace vek::tools {

class MonitorFeed {
 public:
  struct Settings {
    bool frames = false;                // a JSON line per frame
    std::optional<std::int64_t> count;  // frames wanted; later ones are ignored
  };

  // `pcap` and `exporter` may be null; `countReached` runs once, on the delivering
  // thread, when the count is reached.
  MonitorFeed(Settings settings, MonitorScreen& screen, std::unique_ptr<PcapWriter> pcap,
              std::unique_ptr<FlowExporter> exporter, std::function<void()> countReached);

  // One batch from the sink.
  void take(ear::FrameBatch batch);

  // The flows and devices tables (text or JSON lines).
  [[nodiscard]] std::vector<std::string> tables(bool flows, bool devices, bool json) const;
  [[nodiscard]] std::int64_t taken() const;
  [[nodiscard]] std::size_t flowCount() const;
  [[nodiscard]] std::size_t deviceCount() const;
  [[nodiscard]] std::vector<DeviceRow> devices() const;
  // Exports the flows due by `now`, idle ones too when no frames come.
  void exportDue(ear::FlowTime now);
  // What the exporter sent and could not send; none without one.
  [[nodiscard]] std::optional<FlowExportCounters> exportCounters() const;
  // Exports the flows still open and flushes the pcap file; false when the file
  // could not be written whole.
  [[nodiscard]] bool finish(ear::FlowTime now);

 private:
  const Settings settings_;
  MonitorScreen& screen_;
  std::function<void()> countReached_;

  mutable std::mutex mutex_;
  NetworkView view_;
  std::unique_ptr<PcapWriter> pcap_;
  std::unique_ptr<FlowExporter> exporter_;
  std::int64_t taken_ = 0;
};

}  // namespace vek::tools

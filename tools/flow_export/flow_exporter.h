// FlowExporter: the flows of a capture, exported as IPFIX over UDP to a collector.
//
// Frames go into a FlowMeter; the records it ends go out in IPFIX messages on the
// next tick, which comes by itself with each second of capture time and may also
// be driven by a clock. The templates go first and again every template refresh
// interval, as UDP export requires (a collector forgets them, or starts after the
// exporter), and again after a message that did not go. A collector that stops
// listening never stops the caller: what could not be sent is counted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "tools/flow_export/collector_socket.h"
#include "tools/flow_export/flow_meter.h"
#include "tools/flow_export/ipfix_encoder.h"

namespace vek::tools {

struct FlowExportSettings {
  CollectorAddress collector;
  double activeTimeout = 60;  // seconds
  double idleTimeout = 15;    // seconds
  std::uint32_t observationDomain = 0;
  double templateRefresh = 600;  // seconds between sendings of the templates

  friend bool operator==(const FlowExportSettings&, const FlowExportSettings&) = default;
};

struct FlowExportCounters {
  std::uint64_t flows = 0;            // records sent
  std::uint64_t messages = 0;         // messages sent, templates included
  std::uint64_t unsentFlows = 0;      // records lost with a message that did not go
  std::uint64_t unsentMessages = 0;

  friend bool operator==(const FlowExportCounters&, const FlowExportCounters&) = default;
};

class FlowExporter {
 public:
  // Opens the way to the collector and sends the templates; fails with one line
  // when the collector cannot be found or reached, or its host says nothing
  // listens on the port.
  [[nodiscard]] static base::Expected<std::unique_ptr<FlowExporter>, std::string> start(
      const FlowExportSettings& settings, ear::FlowTime now);

  void observe(const ear::DecodedFrame& frame, std::int64_t wireBytes, ear::FlowTime at);
  // Exports the records due by `now`.
  void tick(ear::FlowTime now);
  // Exports every record still open, as when the run ends.
  void finish(ear::FlowTime now);

  [[nodiscard]] FlowExportCounters counters() const { return counters_; }
  [[nodiscard]] std::size_t openFlows() const { return meter_.count(); }

 private:
  FlowExporter(const FlowExportSettings& settings, CollectorSocket socket, std::unique_ptr<IPFIXEncoder> encoder);
  bool sendTemplates(ear::FlowTime now);
  void send(ear::FlowTime now);

  const FlowExportSettings settings_;
  CollectorSocket socket_;
  std::unique_ptr<IPFIXEncoder> encoder_;
  FlowMeter meter_;
  std::vector<MeteredFlow> ended_;  // ended, not yet sent
  std::optional<ear::FlowTime> templatesSent_;
  bool templatesLost_ = false;
  std::optional<ear::FlowTime> lastTick_;
  FlowExportCounters counters_;
};

}  // namespace vek::tools

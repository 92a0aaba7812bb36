// NetworkView: what the monitor has learnt of the network from the frames the
// relay delivered: the flows and the devices, each shown as a compact table or as
// JSON lines. Not locked: the monitor serialises every call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ear/client/relay_frame_pump.h"
#include "ear/flows/flow_table.h"
#include "ear/identity/identity_table.h"

namespace vek::tools {

// One device as the monitor shows and logs it.
struct DeviceRow {
  std::string id;
  std::vector<std::string> macs;  // in the order they were recorded
  std::vector<std::string> ips;   // sorted
  std::chrono::system_clock::time_point firstSeen;
  std::chrono::system_clock::time_point lastSeen;

  friend bool operator==(const DeviceRow&, const DeviceRow&) = default;
};

class NetworkView {
 public:
  // Rows of a text table beyond this are summed up in one line.
  static constexpr std::size_t textRows = 20;

  explicit NetworkView(std::int64_t maxFlows = ear::FlowTable::defaultMaxFlows) : flows_(maxFlows) {}

  // Counts the frame in its flow and resolves its sender (ARP and IPv4) to a
  // device, at its capture time.
  void observe(const ear::RecordFrame& item);

  [[nodiscard]] std::size_t flowCount() const { return flows_.count(); }
  [[nodiscard]] std::size_t deviceCount() const { return identities_.count(); }

  // Most recent first. Text: a "flows: N" heading, then one indented row per
  // flow, at most textRows of them. JSON: one {"flow": ...} line per flow, in the
  // form of vek-ear-decode --flows.
  [[nodiscard]] std::vector<std::string> flowLines(bool json) const;
  // Most recently seen first. Text: a "devices: N" heading, then one indented row
  // per device (addresses and id). JSON: one {"device": ...} line per device.
  [[nodiscard]] std::vector<std::string> deviceLines(bool json) const;
  // The devices, most recently seen first.
  [[nodiscard]] std::vector<DeviceRow> devices() const;

 private:
  ear::FlowTable flows_;
  ear::IdentityTable identities_;
};

}  // namespace vek::tools

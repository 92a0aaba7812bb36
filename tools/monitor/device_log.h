// DeviceLog: the devices the monitor learns, written to the system journal for a
// site's log pipeline: one structured entry when a device is first seen and one
// whenever its hardware or IP addresses change, never for merely being seen again.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/journal_entry.h"
#include "tools/monitor/network_view.h"

namespace vek::tools {

class DeviceLog {
 public:
  explicit DeviceLog(base::Journal journal) : journal_(std::move(journal)) {}

  // Writes an entry for each device in `devices` that is new or changed since the
  // last call. Fields: VEK_EVENT (device-new or device-changed), VEK_DEVICE_ID,
  // VEK_DEVICE_MACS and VEK_DEVICE_IPS (comma-separated), VEK_FIRST_SEEN and
  // VEK_LAST_SEEN (RFC 3339, UTC).
  void record(const std::vector<DeviceRow>& devices);

 private:
  base::Journal journal_;
  // What was last written for each device: its hardware and IP addresses.
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> written_;
};

}  // namespace vek::tools

/*
 * Compares each device's addresses with those last written for its id and sends the journal an
 * entry only if they differ or the id is new.
 */
#include "tools/monitor/device_log.h"

#include "base/iso8601.h"

namespace vek::tools {

namespace {

std::string commaList(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : ",") + word;
  return text;
}

}  // namespace

void DeviceLog::record(const std::vector<DeviceRow>& devices) {
  for (const auto& device : devices) {
    auto addresses = std::make_pair(device.macs, device.ips);
    const auto known = written_.find(device.id);
    // The lists are compared in order, so the same addresses in another order count as a change.
    // Times are not compared.
    if (known != written_.end() && known->second == addresses) continue;
    const bool isNew = known == written_.end();
    const std::string macs = commaList(device.macs);
    const std::string ips = commaList(device.ips);
    // An empty list shows as "-" in the message but stays empty in its field.
    journal_({.priority = base::LogPriority::info,
              .message = std::string(isNew ? "new device " : "device changed ") + device.id + ": " +
                         (macs.empty() ? "-" : macs) + " " + (ips.empty() ? "-" : ips),
              .fields = {{"VEK_EVENT", isNew ? "device-new" : "device-changed"},
                         {"VEK_DEVICE_ID", device.id},
                         {"VEK_DEVICE_MACS", macs},
                         {"VEK_DEVICE_IPS", ips},
                         {"VEK_FIRST_SEEN", base::formatInternetDateTime(device.firstSeen)},
                         {"VEK_LAST_SEEN", base::formatInternetDateTime(device.lastSeen)}}});
    // Remembered only after isNew and the entry were made from the old state.
    written_[device.id] = std::move(addresses);
  }
}

}  // namespace vek::tools

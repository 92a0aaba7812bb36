/*
 * Collects flows and devices from delivered frames and formats them for display. observe() feeds
 * one frame to both tables, stamped with its capture time; the const methods work on sorted
 * copies, so printing changes nothing. Text output stops after textRows rows and sums up the rest,
 * while JSON output gives every row. deviceLines() formats what devices() returns, which joins
 * each identity with the IP addresses bound to it.
 */
#include "tools/monitor/network_view.h"

#include <algorithm>
#include <map>
#include <sstream>

#include "base/json.h"
#include "ear/capture/bpf_record.h"
#include "tools/decode/flow_json.h"
#include "tools/decode/frame_json.h"
#include "ear/identity/frame_observation.h"

namespace vek::tools {

namespace {

// Takes the IP protocol number. One without a name here is shown as such, 47 as "proto 47"; the
// cast is needed because a uint8_t would print as a character.
std::string protocolName(std::uint8_t proto) {
  switch (proto) {
    case 1: return "icmp";
    case 6: return "tcp";
    case 17: return "udp";
    case 58: return "icmp6";
    case 132: return "sctp";
    default: break;
  }
  std::ostringstream name;
  name << "proto " << static_cast<int>(proto);
  return name.str();
}

// TCP, UDP and SCTP; for other protocols the port fields of a flow key are left out of the text.
bool hasPorts(std::uint8_t proto) { return proto == 6 || proto == 17 || proto == 132; }

std::string endpoint(const ear::IPAddress& address, std::uint16_t port, bool withPort) {
  std::string text = ear::ipText(address);
  if (!withPort) return text;
  text += address.isV6() ? "." : ":";
  text += std::to_string(port);
  return text;
}

std::string moreRows(std::size_t more) {
  std::ostringstream line;
  line << "  and " << more << " more";
  return line.str();
}

// The dash for an empty list keeps a column in place, as for a device without an IP address.
std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) {
    if (!text.empty()) text += ',';
    text += word;
  }
  return text.empty() ? "-" : text;
}

// Rounds down to microseconds, the precision of the capture records; the clock's own unit may be
// finer.
base::JSON timeJSON(std::chrono::system_clock::time_point time) {
  return secondsJSON(std::chrono::floor<std::chrono::microseconds>(time));
}

}  // namespace

void NetworkView::observe(const ear::RecordFrame& item) {
  // The capture time, not the time of the call, so frames delivered late keep their place.
  const auto at = ear::captureInstant(item.record.seconds, item.record.microseconds);
  (void)flows_.observe(item.frame, item.record.originalLength, at);
  // A frame that names no sender still counts in its flow above but leaves the devices alone.
  if (const auto seen = ear::observationFromFrame(item.frame)) (void)identities_.resolve(seen->mac, seen->ip, std::nullopt, at);
}

std::vector<std::string> NetworkView::flowLines(bool json) const {
  auto flows = flows_.sortedFlows();
  // The table's order ends with the most recent flow, the display begins with it.
  std::reverse(flows.begin(), flows.end());
  std::vector<std::string> lines;
  if (json) {
    for (const auto& flow : flows) lines.push_back(base::writeJSON({{"flow", flowJSON(flow)}}));
    return lines;
  }
  lines.push_back("flows: " + std::to_string(flows.size()));
  // With 23 flows the text is the heading, 20 rows and "and 3 more".
  for (std::size_t i = 0; i < flows.size() && i < textRows; ++i) {
    const auto& [key, stats] = flows[i];
    const bool ports = hasPorts(key.proto);
    std::ostringstream row;
    row << "  " << protocolName(key.proto) << ' ' << endpoint(key.srcIP, key.srcPort, ports) << " > "
        << endpoint(key.dstIP, key.dstPort, ports) << "  packets " << stats.packets << "  bytes " << stats.bytes;
    lines.push_back(row.str());
  }
  if (flows.size() > textRows) lines.push_back(moreRows(flows.size() - textRows));
  return lines;
}

std::vector<DeviceRow> NetworkView::devices() const {
  const auto snapshot = identities_.snapshot();
  std::map<std::string, std::vector<std::string>> addresses;  // device id text -> its IP addresses
  for (const auto& binding : snapshot.ipBindings) addresses[binding.id.string()].push_back(ear::ipText(binding.key.addr));
  auto identities = snapshot.identities;
  // Stable, so devices seen at the same instant keep the snapshot's order.
  std::stable_sort(identities.begin(), identities.end(),
                   [](const ear::DeviceIdentity& a, const ear::DeviceIdentity& b) { return a.lastSeen > b.lastSeen; });
  std::vector<DeviceRow> rows;
  for (const auto& device : identities) {
    DeviceRow row{.id = device.id.string(), .firstSeen = device.firstSeen, .lastSeen = device.lastSeen};
    for (const auto& binding : device.macs) row.macs.push_back(binding.mac.string());
    // A device without addresses gets an empty list from operator[]. Moving is fine because the
    // map is local and each id is looked up once.
    row.ips = std::move(addresses[row.id]);
    std::sort(row.ips.begin(), row.ips.end());
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> NetworkView::deviceLines(bool json) const {
  const auto devices = this->devices();
  std::vector<std::string> lines;
  if (!json) lines.push_back("devices: " + std::to_string(devices.size()));
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto& device = devices[i];
    if (json) {
      lines.push_back(base::writeJSON({{"device",
                                        {{"id", device.id},
                                         {"macs", device.macs},
                                         {"ips", device.ips},
                                         {"firstSeen", timeJSON(device.firstSeen)},
                                         {"lastSeen", timeJSON(device.lastSeen)}}}}));
    } else if (i < textRows) {
      lines.push_back("  " + joined(device.macs) + "  " + joined(device.ips) + "  id " + device.id);
    }
  }
  if (!json && devices.size() > textRows) lines.push_back(moreRows(devices.size() - textRows));
  return lines;
}

}  // namespace vek::tools

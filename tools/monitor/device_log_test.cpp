/*
 * Checks the log against a journal that only collects entries in a vector: three calls for one
 * device must leave two entries, the first compared whole and the second in the fields that
 * changed.
 */
#include "tools/monitor/device_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vek::tools {
namespace {

// Offsets count from 1,700,000,000 seconds since 1970, which is 2023-11-14T22:13:20Z; at(9) is
// therefore 22:13:29.
std::chrono::system_clock::time_point at(int seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000 + seconds));
}

// The id, hardware address and first sighting are fixed, so calls differ only in IP addresses and
// last sighting.
DeviceRow device(std::vector<std::string> ips, int lastSeen = 0) {
  return {.id = "5F0C6C1E-0000-4000-8000-000000000001",
          .macs = {"02:77:00:00:00:42"},
          .ips = std::move(ips),
          .firstSeen = at(0),
          .lastSeen = at(lastSeen)};
}

TEST(DeviceLog, WritesANewOrChangedDeviceOnceWithItsFields) {
  std::vector<base::JournalEntry> entries;
  DeviceLog log([&](const base::JournalEntry& entry) { entries.push_back(entry); });

  log.record({device({"10.77.0.66"})});
  log.record({device({"10.77.0.66"}, 5)});  // only seen again: nothing
  log.record({device({"10.77.0.66", "10.77.0.67"}, 9)});

  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0],
            (base::JournalEntry{.priority = base::LogPriority::info,
                                .message = "new device 5F0C6C1E-0000-4000-8000-000000000001: 02:77:00:00:00:42 10.77.0.66",
                                .fields = {{"VEK_EVENT", "device-new"},
                                           {"VEK_DEVICE_ID", "5F0C6C1E-0000-4000-8000-000000000001"},
                                           {"VEK_DEVICE_MACS", "02:77:00:00:00:42"},
                                           {"VEK_DEVICE_IPS", "10.77.0.66"},
                                           {"VEK_FIRST_SEEN", "2023-11-14T22:13:20Z"},
                                           {"VEK_LAST_SEEN", "2023-11-14T22:13:20Z"}}}));
  // Fields are checked by position: 0 is the event, 3 the IP addresses, 5 the last sighting.
  EXPECT_EQ(entries[1].fields[0].second, "device-changed");
  EXPECT_EQ(entries[1].fields[3].second, "10.77.0.66,10.77.0.67");
  EXPECT_EQ(entries[1].fields[5].second, "2023-11-14T22:13:29Z");
}

}  // namespace
}  // namespace vek::tools

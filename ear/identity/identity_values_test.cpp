/*
 * Checks the starting state of a new device identity and the text form of a device id; neither
 * test depends on the other.
 */
#include "ear/identity/identity_values.h"

#include <gtest/gtest.h>

namespace vek::ear {
namespace {

using namespace std::chrono_literals;

TEST(DeviceIdentity, StartsLearnedUnknownAndEmptyAtNow) {
  // The 250 ms part would expose a constructor that cut the time to whole seconds.
  const auto now = std::chrono::system_clock::time_point{} + 1714564800s + 250ms;
  const DeviceID id;
  const DeviceIdentity identity(id, now);
  EXPECT_EQ(identity.id, id);
  EXPECT_EQ(identity.trust, TrustState::learned);
  EXPECT_EQ(identity.kind, DeviceKind::unknown);
  EXPECT_TRUE(identity.macs.empty());
  EXPECT_TRUE(identity.tokens.empty());
  EXPECT_EQ(identity.firstSeen, now);
  EXPECT_EQ(identity.lastSeen, now);
  EXPECT_EQ(identity.revision, 0U);

  // Without an id each identity gets its own fresh one.
  EXPECT_NE(DeviceIdentity(now).id, DeviceIdentity(now).id);
  // The high half of byte 6 holds the UUID version, and 4 marks a random one.
  EXPECT_EQ(DeviceIdentity(now).id.raw.bytes[6] >> 4, 4);
}

TEST(DeviceID, TextIsTheUpperCaseUUID) {
  const DeviceID id(*base::parseUUID("6ba7b810-9dad-41d1-80b4-00c04fd430c8"));
  EXPECT_EQ(id.string(), "6BA7B810-9DAD-41D1-80B4-00C04FD430C8");
}

}  // namespace
}  // namespace vek::ear

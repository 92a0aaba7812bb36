// Test-only helpers for the identity table's tests: the table's indexes, which no
// operation shows, and small builders for addresses, keys, tokens and times.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

#include "base/uuid.h"
#include "ear/identity/identity_table.h"

namespace vek::ear {

struct IdentityTableTesting {
  // A copy of all five maps, taken whole under the table's lock.
  static auto maps(const IdentityTable& table) {
    const std::lock_guard guard(table.lock_);
    return table.maps_;
  }
};

// Failure messages show ids as their text.
inline void PrintTo(const DeviceID& id, std::ostream* out) { *out << id.string(); }

namespace identity_testing {

using Time = IdentityTable::Time;
using namespace std::chrono_literals;

inline const Time noon = std::chrono::sys_days{std::chrono::year(2024) / 5 / 1} + std::chrono::hours(12);

// Universal unicast addresses 00:1a:2b:00:00:nn.
inline MAC universal(std::uint64_t n) { return MAC(0x001A2B000000ULL + n); }
// Locally administered addresses 02:00:00:00:00:nn.
inline MAC local(std::uint64_t n) { return MAC(0x020000000000ULL + n); }
// 10.0.0.n on `segment`.
inline IPKey ipv4(std::uint32_t n, std::uint16_t segment = 0) {
  return IPKey{SegmentID{segment}, IPAddress::v4(0x0A000000U + n)};
}
inline HardwareToken token(const std::string& serial) { return *HardwareToken::make("Vendor", "X1", serial); }
// A fixed id whose text sorts by `n`: 00000000-0000-4000-8000-0000000000nn.
inline DeviceID fixedID(std::uint8_t n) {
  base::UUID uuid;
  uuid.bytes[6] = 0x40;
  uuid.bytes[8] = 0x80;
  uuid.bytes[15] = n;
  return DeviceID(uuid);
}

}  // namespace identity_testing
}  // namespace vek::ear

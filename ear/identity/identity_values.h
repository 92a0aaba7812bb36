// The values with which the ear module names what it sees on the network: the
// segment an address was seen on, segment-qualified IP keys, device ids, the
// labels the identity table stores, and the record of one device identity.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "ear/identity/hardware_token.h"
#include "ear/net/ip_address.h"
#include "ear/net/mac.h"

namespace vek::ear {

// The network segment an address was seen on: the same IP address on two
// segments is two different keys.
struct SegmentID {
  std::uint16_t raw = 0;

  friend constexpr bool operator==(SegmentID, SegmentID) = default;
};

struct IPKey {
  SegmentID segment;
  IPAddress addr;

  friend constexpr bool operator==(const IPKey&, const IPKey&) = default;
};

struct DeviceID {
  // A fresh random id (UUID version 4); see base::UUID::random.
  DeviceID() : raw(base::UUID::random()) {}
  explicit DeviceID(base::UUID uuid) : raw(uuid) {}

  base::UUID raw;

  // Upper-case 8-4-4-4-12 text, e.g. "6BA7B810-9DAD-41D1-80B4-00C04FD430C8".
  std::string string() const { return raw.string(); }

  friend bool operator==(const DeviceID&, const DeviceID&) = default;
  // The order of the text forms.
  friend auto operator<=>(const DeviceID&, const DeviceID&) = default;
};

// The raw value of each case is its position; stored forms depend on it.
enum class TrustState : std::uint8_t { learned = 0, approved = 1, quarantined = 2 };
enum class DeviceKind : std::uint8_t {
  unknown = 0,
  plc = 1,
  rtu = 2,
  ied = 3,
  hmi = 4,
  itHost = 5,
  ephemeralClient = 6,
};

// How a hardware address belongs to an identity: `nic` is the identity's own
// interface and the only role the table finds the identity by; `ephemeral` and
// `sharedGateway` addresses are recorded on the identity but never looked up.
enum class MACRole : std::uint8_t { nic = 0, ephemeral = 1, sharedGateway = 2 };

struct MACBinding {
  MAC mac;
  MACRole role = MACRole::nic;

  friend constexpr bool operator==(MACBinding, MACBinding) = default;
};

// One device as the identity table knows it. Everything but `id` changes as the
// table learns and is curated.
struct DeviceIdentity {
  // A new device seen first and last at `now`: learned, of unknown kind, with no
  // bindings, no tokens and revision 0.
  DeviceIdentity(DeviceID identifier, std::chrono::system_clock::time_point now)
      : id(identifier), firstSeen(now), lastSeen(now) {}
  // The same with a fresh random id.
  explicit DeviceIdentity(std::chrono::system_clock::time_point now) : DeviceIdentity(DeviceID(), now) {}

  DeviceID id;
  TrustState trust = TrustState::learned;
  DeviceKind kind = DeviceKind::unknown;
  std::vector<MACBinding> macs;        // in the order they were recorded
  std::vector<HardwareToken> tokens;
  std::chrono::system_clock::time_point firstSeen;
  std::chrono::system_clock::time_point lastSeen;
  // Counts changes of trust, kind, bindings or tokens, wrapping modulo 2^32;
  // seeing the device again without such a change leaves it alone.
  std::uint32_t revision = 0;

  friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;
};

}  // namespace vek::ear

// JSON forms of the address and identity values, as the identity snapshot file
// stores them.
//
// Writing gives base::JSON values for base::writeJSON (keys sorted, compact).
// Reading checks every member: each one listed is required, members not listed
// are ignored, integers must fit their field exactly (MAC raw: 48 bits), and the
// first failure of any nested value fails the whole read with its path.
#pragma once

#include "base/expected.h"
#include "base/json.h"
#include "ear/identity/hardware_token.h"
#include "ear/identity/identity_values.h"
#include "ear/net/ip_address.h"
#include "ear/net/mac.h"

namespace vek::ear {

// {"raw": 48-bit integer}
base::JSON toJSON(MAC mac);
// {"hi": integer, "lo": integer}
base::JSON toJSON(IPv6Address address);
// {"v4": {"_0": 32-bit integer}} or {"v6": {"_0": IPv6Address}}
base::JSON toJSON(const IPAddress& address);
// {"raw": 16-bit integer}
base::JSON toJSON(SegmentID segment);
// {"addr": IPAddress, "segment": SegmentID}
base::JSON toJSON(const IPKey& key);
// {"raw": upper-case UUID text}
base::JSON toJSON(const DeviceID& id);
// The raw value as a bare integer.
base::JSON toJSON(TrustState trust);
base::JSON toJSON(DeviceKind kind);
base::JSON toJSON(MACRole role);
// {"digest": padded standard Base64}
base::JSON toJSON(const HardwareToken& token);
// {"mac": MAC, "role": MACRole}
base::JSON toJSON(MACBinding binding);
// {"firstSeen", "id", "kind", "lastSeen", "macs", "revision", "tokens", "trust"},
// dates as whole-second UTC internet date-times (the fraction is dropped).
base::JSON toJSON(const DeviceIdentity& identity);

[[nodiscard]] base::Expected<MAC, base::JSONError> readMAC(const base::JSON& value);
[[nodiscard]] base::Expected<IPv6Address, base::JSONError> readIPv6Address(const base::JSON& value);
// Exactly one of "v4" and "v6" must be present (other members do not count);
// otherwise a type mismatch described as "Invalid number of keys found, expected one.".
[[nodiscard]] base::Expected<IPAddress, base::JSONError> readIPAddress(const base::JSON& value);
[[nodiscard]] base::Expected<SegmentID, base::JSONError> readSegmentID(const base::JSON& value);
[[nodiscard]] base::Expected<IPKey, base::JSONError> readIPKey(const base::JSON& value);
// The UUID text in either case.
[[nodiscard]] base::Expected<DeviceID, base::JSONError> readDeviceID(const base::JSON& value);
// A raw value that names no case is refused.
[[nodiscard]] base::Expected<TrustState, base::JSONError> readTrustState(const base::JSON& value);
[[nodiscard]] base::Expected<DeviceKind, base::JSONError> readDeviceKind(const base::JSON& value);
[[nodiscard]] base::Expected<MACRole, base::JSONError> readMACRole(const base::JSON& value);
// Strict Base64 (base::base64Decode) of any length.
[[nodiscard]] base::Expected<HardwareToken, base::JSONError> readHardwareToken(const base::JSON& value);
[[nodiscard]] base::Expected<MACBinding, base::JSONError> readMACBinding(const base::JSON& value);
// Dates must be in exactly the written form (base::parseInternetDateTime).
[[nodiscard]] base::Expected<DeviceIdentity, base::JSONError> readDeviceIdentity(const base::JSON& value);

}  // namespace vek::ear

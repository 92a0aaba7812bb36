#include "ear/identity/identity_table.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace vek::ear {

namespace {

std::size_t mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2));
}

std::size_t hashBytes(const std::uint8_t* data, std::size_t size) {
  // Bytes as characters only to reach the standard library's byte-string hash.
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(data), size));
}

}  // namespace

std::size_t DeviceIDHash::operator()(const DeviceID& id) const noexcept {
  // Both halves folded and mixed (the finaliser of SplitMix64): ids read from a
  // file need not be random, so every byte must move the result.
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  std::memcpy(&hi, id.raw.bytes.data(), sizeof hi);
  std::memcpy(&lo, id.raw.bytes.data() + sizeof hi, sizeof lo);
  std::uint64_t x = hi ^ (lo * 0x9E3779B97F4A7C15ULL);
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return static_cast<std::size_t>(x ^ (x >> 31));
}

std::size_t IPKeyHash::operator()(const IPKey& key) const noexcept {
  std::size_t seed = std::hash<std::uint16_t>{}(key.segment.raw);
  if (const auto* v4 = std::get_if<std::uint32_t>(&key.addr.value)) return mix(mix(seed, 4), *v4);
  const auto& v6 = std::get<IPv6Address>(key.addr.value);
  return mix(mix(mix(seed, 6), std::hash<std::uint64_t>{}(v6.hi)), std::hash<std::uint64_t>{}(v6.lo));
}

std::size_t HardwareTokenHash::operator()(const HardwareToken& token) const noexcept {
  // A digest made here is SHA-256, whose first eight bytes are as good a hash as
  // any; a shorter one read from a file is hashed whole.
  if (token.digest.size() < sizeof(std::uint64_t)) return hashBytes(token.digest.data(), token.digest.size());
  std::uint64_t head = 0;
  std::memcpy(&head, token.digest.data(), sizeof head);
  return static_cast<std::size_t>(head ^ token.digest.size());
}

DeviceID IdentityTable::canonical(const DeviceID& id) const {
  // Merging keeps chains one step long; longer chains and cycles can only come
  // from a restored snapshot, and no walk needs more moves than there are redirects.
  DeviceID current = id;
  const std::size_t limit = maps_.redirects.size() + 1;
  for (std::size_t moves = 0; moves < limit; ++moves) {
    const auto next = maps_.redirects.find(current);
    if (next == maps_.redirects.end()) break;
    current = next->second;
  }
  return current;
}

DeviceIdentity* IdentityTable::live(const DeviceID& id) {
  const auto found = maps_.byID.find(canonical(id));
  return found == maps_.byID.end() ? nullptr : &found->second;
}

const DeviceIdentity* IdentityTable::live(const DeviceID& id) const {
  const auto found = maps_.byID.find(canonical(id));
  return found == maps_.byID.end() ? nullptr : &found->second;
}

DeviceID IdentityTable::resolve(std::optional<MAC> mac, std::optional<IPKey> ip, std::optional<HardwareToken> token,
                                Time now) {
  const std::lock_guard guard(lock_);
  const std::optional<MAC> universal = mac && mac->isUniversalUnicast() ? mac : std::nullopt;

  std::optional<DeviceID> candidate;
  if (token) {
    if (const auto found = maps_.byToken.find(*token); found != maps_.byToken.end()) {
      candidate = canonical(found->second);
    }
  }
  if (!candidate && universal) {
    if (const auto found = maps_.byMAC.find(*universal); found != maps_.byMAC.end()) {
      candidate = canonical(found->second);
    }
  }
  // A universal address is stronger evidence than an IP address, which another
  // device may have taken over: an observation that carries one never uses the IP.
  if (!candidate && !universal && ip) {
    if (const auto found = maps_.byIP.find(*ip); found != maps_.byIP.end()) candidate = canonical(found->second);
  }
  if (candidate && !maps_.byID.contains(*candidate)) candidate.reset();
  if (!candidate) {
    DeviceIdentity identity(now);
    candidate = identity.id;
    maps_.byID.emplace(identity.id, std::move(identity));
  }
  attach(*candidate, mac, universal, ip, token, now);
  return *candidate;
}

void IdentityTable::attach(const DeviceID& id, std::optional<MAC> mac, std::optional<MAC> universalMAC,
                           const std::optional<IPKey>& ip, const std::optional<HardwareToken>& token, Time now) {
  const auto found = maps_.byID.find(id);
  if (found == maps_.byID.end()) return;
  DeviceIdentity& identity = found->second;
  bool changed = false;

  // An identity gets at most one token from observations; more only by merging.
  if (token && !maps_.byToken.contains(*token) && identity.tokens.empty()) {
    identity.tokens.push_back(*token);
    maps_.byToken.emplace(*token, id);
    changed = true;
  }

  // Asked only when the index cannot answer: the bindings lie elsewhere in
  // memory, and a device seen again by its indexed address never needs them.
  const auto held = [&] {
    return std::any_of(identity.macs.begin(), identity.macs.end(),
                       [&](const MACBinding& binding) { return binding.mac == *mac; });
  };
  if (universalMAC) {
    // Observations never undo curation: an address indexed to another device
    // stays there, and one this identity already holds keeps its role (recording
    // a demoted shared gateway again as `nic` would index it here once more).
    if (!maps_.byMAC.contains(*universalMAC) && !held()) {
      identity.macs.push_back({*universalMAC, MACRole::nic});
      maps_.byMAC.emplace(*universalMAC, id);
      changed = true;
    }
  } else if (mac) {
    if (!held()) {
      identity.macs.push_back({*mac, MACRole::ephemeral});
      changed = true;
      const auto ephemeral = static_cast<std::size_t>(
          std::count_if(identity.macs.begin(), identity.macs.end(),
                        [](const MACBinding& binding) { return binding.role == MACRole::ephemeral; }));
      if (ephemeral > maxEphemeralMACs) {
        // The earliest recorded go first; bindings of other roles always stay.
        std::size_t excess = ephemeral - maxEphemeralMACs;
        std::vector<MACBinding> kept;
        kept.reserve(identity.macs.size() - excess);
        for (const MACBinding& binding : identity.macs) {
          if (excess > 0 && binding.role == MACRole::ephemeral) {
            --excess;
            continue;
          }
          kept.push_back(binding);
        }
        identity.macs = std::move(kept);
      }
    }
  }

  if (ip) maps_.byIP.insert_or_assign(*ip, id);

  if (now > identity.lastSeen) identity.lastSeen = now;
  if (now < identity.firstSeen) identity.firstSeen = now;
  if (changed) ++identity.revision;
}

std::optional<DeviceIdentity> IdentityTable::device(const DeviceID& id) const {
  const std::lock_guard guard(lock_);
  const DeviceIdentity* identity = live(id);
  if (identity == nullptr) return std::nullopt;
  return *identity;
}

std::vector<DeviceIdentity> IdentityTable::all() const {
  const std::lock_guard guard(lock_);
  std::vector<DeviceIdentity> identities;
  identities.reserve(maps_.byID.size());
  for (const auto& [id, identity] : maps_.byID) identities.push_back(identity);
  return identities;
}

std::size_t IdentityTable::count() const {
  const std::lock_guard guard(lock_);
  return maps_.byID.size();
}

std::optional<DeviceID> IdentityTable::redirect(const DeviceID& of) const {
  const std::lock_guard guard(lock_);
  const auto found = maps_.redirects.find(of);
  if (found == maps_.redirects.end()) return std::nullopt;
  return found->second;
}

}  // namespace vek::ear

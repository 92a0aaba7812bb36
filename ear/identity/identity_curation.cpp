// The curation operations of IdentityTable: labels, address roles, merge and split.
#include <algorithm>
#include <iterator>

#include "ear/identity/identity_table.h"

namespace vek::ear {

namespace {

bool holdsAddress(const DeviceIdentity& identity, MAC mac) {
  return std::any_of(identity.macs.begin(), identity.macs.end(),
                     [&](const MACBinding& binding) { return binding.mac == mac; });
}

template <typename Map>
void renameValues(Map& map, const DeviceID& from, const DeviceID& to) {
  for (auto& entry : map) {
    if (entry.second == from) entry.second = to;
  }
}

}  // namespace

void IdentityTable::setTrust(const DeviceID& id, TrustState state) {
  const std::lock_guard guard(lock_);
  DeviceIdentity* identity = live(id);
  if (identity == nullptr || identity->trust == state) return;
  identity->trust = state;
  ++identity->revision;
}

void IdentityTable::setKind(const DeviceID& id, DeviceKind kind) {
  const std::lock_guard guard(lock_);
  DeviceIdentity* identity = live(id);
  if (identity == nullptr || identity->kind == kind) return;
  identity->kind = kind;
  ++identity->revision;
}

bool IdentityTable::setRole(MAC mac, const DeviceID& on, MACRole role) {
  const std::lock_guard guard(lock_);
  DeviceIdentity* identity = live(on);
  if (identity == nullptr) return false;
  const auto binding = std::find_if(identity->macs.begin(), identity->macs.end(),
                                    [&](const MACBinding& candidate) { return candidate.mac == mac; });
  if (binding == identity->macs.end()) return false;
  if (binding->role == role) return true;

  const auto indexed = maps_.byMAC.find(mac);
  if (role == MACRole::nic) {
    // An address indexed anywhere, even to this identity under another binding,
    // already decides which device it finds; promoting must not take it over.
    if (!mac.isUniversalUnicast() || indexed != maps_.byMAC.end()) return false;
    maps_.byMAC.emplace(mac, identity->id);
  } else if (indexed != maps_.byMAC.end() && canonical(indexed->second) == identity->id) {
    maps_.byMAC.erase(indexed);
  }
  binding->role = role;
  ++identity->revision;
  return true;
}

bool IdentityTable::merge(const DeviceID& from, const DeviceID& into) {
  const std::lock_guard guard(lock_);
  const DeviceID sourceID = canonical(from);
  const DeviceID targetID = canonical(into);
  if (sourceID == targetID) return false;
  const auto sourceEntry = maps_.byID.find(sourceID);
  const auto targetEntry = maps_.byID.find(targetID);
  if (sourceEntry == maps_.byID.end() || targetEntry == maps_.byID.end()) return false;
  const DeviceIdentity& source = sourceEntry->second;
  DeviceIdentity& target = targetEntry->second;
  // A verdict was given to each identity as it stands; folding them together
  // would apply it to a device it was never given for.
  if (source.trust != TrustState::learned || target.trust != TrustState::learned) return false;

  for (const MACBinding& binding : source.macs) {
    if (!holdsAddress(target, binding.mac)) target.macs.push_back(binding);
  }
  for (const HardwareToken& token : source.tokens) {
    if (std::find(target.tokens.begin(), target.tokens.end(), token) == target.tokens.end()) {
      target.tokens.push_back(token);
    }
  }
  if (target.kind == DeviceKind::unknown) target.kind = source.kind;
  if (source.firstSeen < target.firstSeen) target.firstSeen = source.firstSeen;
  if (source.lastSeen >= target.lastSeen) target.lastSeen = source.lastSeen;
  ++target.revision;
  maps_.byID.erase(sourceEntry);

  renameValues(maps_.byMAC, sourceID, targetID);
  renameValues(maps_.byIP, sourceID, targetID);
  renameValues(maps_.byToken, sourceID, targetID);
  // Ids merged into the source earlier now lead straight to the target, so chains
  // made by merging stay one step long.
  renameValues(maps_.redirects, sourceID, targetID);
  maps_.redirects.insert_or_assign(sourceID, targetID);
  return true;
}

std::optional<DeviceID> IdentityTable::split(const DeviceID& id, MAC mac, Time now) {
  const std::lock_guard guard(lock_);
  DeviceIdentity* old = live(id);
  if (old == nullptr || old->trust != TrustState::learned) return std::nullopt;
  const auto indexed = maps_.byMAC.find(mac);
  if (indexed == maps_.byMAC.end() || canonical(indexed->second) != old->id) return std::nullopt;
  const bool heldAsNIC = std::any_of(old->macs.begin(), old->macs.end(), [&](const MACBinding& binding) {
    return binding.mac == mac && binding.role == MACRole::nic;
  });
  if (!heldAsNIC) return std::nullopt;

  std::vector<MACBinding> remaining;
  std::copy_if(old->macs.begin(), old->macs.end(), std::back_inserter(remaining),
               [&](const MACBinding& binding) { return binding.mac != mac; });
  // An identity with neither an address nor a token could never be found again.
  if (remaining.empty() && old->tokens.empty()) return std::nullopt;
  old->macs = std::move(remaining);
  ++old->revision;

  DeviceIdentity split(now);
  split.macs.push_back({mac, MACRole::nic});
  split.revision = 1;
  const DeviceID splitID = split.id;
  maps_.byID.emplace(splitID, std::move(split));
  indexed->second = splitID;
  return splitID;
}

}  // namespace vek::ear

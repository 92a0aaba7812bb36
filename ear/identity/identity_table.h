// IdentityTable: the devices seen on the network, one identity per physical
// device, found again from hardware addresses, segment-qualified IP addresses and
// hardware tokens; curated by its caller and saved to and restored from a snapshot.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "base/flat_hash_map.h"
#include "ear/identity/hardware_token.h"
#include "ear/identity/identity_snapshot.h"
#include "ear/identity/identity_values.h"
#include "ear/net/mac.h"

namespace vek::ear {

// Hashes for the table's keys; equality is each type's own operator==.
struct DeviceIDHash {
  std::size_t operator()(const DeviceID& id) const noexcept;
};
struct MACHash {
  std::size_t operator()(MAC mac) const noexcept { return std::hash<std::uint64_t>{}(mac.raw); }
};
struct IPKeyHash {
  std::size_t operator()(const IPKey& key) const noexcept;
};
struct HardwareTokenHash {
  std::size_t operator()(const HardwareToken& token) const noexcept;
};

// Every operation runs whole under the table's one lock, so each sees and leaves
// the indexes consistent however many threads call it; values go in and come out
// as copies. Operations never fail: lookups that find nothing give none, and
// refused curation gives false or none and changes nothing.
//
// Ids stored in the indexes may name identities that were merged away; every
// operation follows such an id along the redirects to where it lives now.
class IdentityTable {
 public:
  using Time = std::chrono::system_clock::time_point;

  // The most `ephemeral` bindings an observation leaves on one identity, so that a
  // device that randomises its hardware address keeps a bounded list.
  static constexpr std::size_t maxEphemeralMACs = 16;

  IdentityTable() = default;
  IdentityTable(const IdentityTable&) = delete;
  IdentityTable& operator=(const IdentityTable&) = delete;

  // --- Resolution -----------------------------------------------------------

  // The identity an observation came from, by trust in its keys: a known token,
  // else a known universal unicast `mac`, else (only when the observation carries
  // no universal address at all) the identity last seen at `ip`. When none fits, a
  // new identity is made. The observation's keys are then recorded on the identity
  // (a new token only if it holds none yet; an address it does not hold yet: a
  // universal one as indexed `nic` unless another identity has it indexed, any
  // other as `ephemeral`; `ip` always moves to it), its seen times widen to `now`,
  // and its revision grows by 1 if anything was recorded.
  DeviceID resolve(std::optional<MAC> mac, std::optional<IPKey> ip, std::optional<HardwareToken> token, Time now);

  // The identity `id` leads to after following redirects, or none.
  [[nodiscard]] std::optional<DeviceIdentity> device(const DeviceID& id) const;
  // Every live identity, in no particular order.
  [[nodiscard]] std::vector<DeviceIdentity> all() const;
  [[nodiscard]] std::size_t count() const;
  // Where `of` was merged to: its own redirect only, one step, or none.
  [[nodiscard]] std::optional<DeviceID> redirect(const DeviceID& of) const;

  // --- Curation (ids are followed along redirects first) ---------------------

  // Stores the trust state or kind; the revision grows only when the value
  // changes. An id that leads to no identity is ignored.
  void setTrust(const DeviceID& id, TrustState state);
  void setKind(const DeviceID& id, DeviceKind kind);
  // Gives the identity's first binding of `mac` the role `role`; true when it now
  // has it. Promotion to `nic` needs a universal unicast address that no identity
  // (this one included) has indexed, and indexes it; leaving `nic` removes the
  // address from the index if it names this identity. False when the identity or
  // the binding is missing or the promotion is refused.
  [[nodiscard]] bool setRole(MAC mac, const DeviceID& on, MACRole role);
  // Folds identity `from` into identity `into`: `into` gains the addresses and
  // tokens it lacks, takes `from`'s kind if its own is unknown, spans both time
  // ranges, and every index entry and redirect that led to `from` leads to `into`.
  // False, with nothing changed, when both ids lead to the same identity, either
  // leads to none, or either identity's trust is not `learned`.
  [[nodiscard]] bool merge(const DeviceID& from, const DeviceID& into);
  // Moves the indexed `nic` address `mac` of a `learned` identity to a new
  // identity first seen at `now`, and gives its id. The old identity keeps its
  // other addresses, its tokens and its IP keys. None, with nothing changed, when
  // the address is not indexed to the identity as `nic` or the old identity would
  // be left with neither an address nor a token.
  [[nodiscard]] std::optional<DeviceID> split(const DeviceID& id, MAC mac,
                                              Time now = std::chrono::system_clock::now());

  // --- Snapshot and persistence -----------------------------------------------

  // Version 1, identities ascending by id, every redirect and IP key.
  [[nodiscard]] IdentitySnapshot snapshot() const;
  // Replaces the whole content. Nothing in the snapshot is trusted: the address
  // and token indexes are rebuilt from the identities, the identity seen first
  // wins an address or token that several claim (the others' `nic` bindings
  // become `ephemeral`), duplicate ids, redirects from live identities and
  // entries leading nowhere are dropped. Never fails. Taken by value, so that a
  // snapshot its caller is done with is moved in rather than copied.
  void restore(IdentitySnapshot snapshot);
  // Writes the snapshot file atomically: a reader sees the old file or the new one
  // whole. On failure the previous file stays and the error says why.
  [[nodiscard]] base::Expected<void, IdentityFileError> persist(const std::filesystem::path& to) const;
  // A new table restored from the snapshot file at `from`, or why it could not be
  // read or decoded.
  [[nodiscard]] static base::Expected<std::unique_ptr<IdentityTable>, IdentityFileError> load(
      const std::filesystem::path& from);

 private:
  // Flat maps: at 100 000 devices every lookup would otherwise be several cache
  // misses. A reference into a map lasts only until that map next changes.
  struct Maps {
    base::FlatHashMap<DeviceID, DeviceIdentity, DeviceIDHash> byID;
    base::FlatHashMap<MAC, DeviceID, MACHash> byMAC;  // `nic` bindings only
    base::FlatHashMap<IPKey, DeviceID, IPKeyHash> byIP;
    base::FlatHashMap<HardwareToken, DeviceID, HardwareTokenHash> byToken;
    base::FlatHashMap<DeviceID, DeviceID, DeviceIDHash> redirects;

    friend bool operator==(const Maps&, const Maps&) = default;
  };

  // The steps below expect the lock to be held.
  DeviceID canonical(const DeviceID& id) const;
  // The live identity `id` leads to, or null.
  DeviceIdentity* live(const DeviceID& id);
  const DeviceIdentity* live(const DeviceID& id) const;
  void attach(const DeviceID& id, std::optional<MAC> mac, std::optional<MAC> universalMAC,
              const std::optional<IPKey>& ip, const std::optional<HardwareToken>& token, Time now);
  IdentitySnapshot snapshotLocked() const;
  // The live identities ascending by id, where they lie in the map.
  std::vector<const DeviceIdentity*> identitiesByIDLocked() const;
  // The snapshot file's text, written from the maps without copying them first.
  std::string snapshotTextLocked() const;

  mutable std::mutex lock_;
  Maps maps_;

  // Lets tests compare and read the indexes that no operation shows.
  friend struct IdentityTableTesting;
};

}  // namespace vek::ear

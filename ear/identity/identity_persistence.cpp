// The snapshot operations of IdentityTable: taking and restoring a snapshot, and
// the snapshot file written atomically (base/atomic_file.h) and read back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "base/atomic_file.h"
#include "base/file_io.h"
#include "base/unique_fd.h"
#include "ear/identity/identity_snapshot_text.h"
#include "ear/identity/identity_table.h"

namespace vek::ear {

namespace {

namespace fs = std::filesystem;

std::string systemReason(int error) { return std::generic_category().message(error); }

IdentityFileError fileError(const std::string& what, const fs::path& path, int error) {
  return {IdentityFileError::Kind::fileSystem, what + " " + path.string() + ": " + systemReason(error)};
}

// A snapshot takes some hundreds of bytes a device; this is millions of devices.
constexpr std::size_t maxSnapshotBytes = std::size_t{1} << 30;

base::Expected<std::string, IdentityFileError> readWholeFile(const fs::path& path) {
  auto content = base::readFile<std::string>(path.string(), maxSnapshotBytes);
  if (!content) {
    return base::Unexpected(fileError(content.error() == EFBIG ? "cannot read" : "cannot open", path, content.error()));
  }
  return *std::move(content);
}

}  // namespace

IdentitySnapshot IdentityTable::snapshot() const {
  const std::lock_guard guard(lock_);
  return snapshotLocked();
}

std::vector<const DeviceIdentity*> IdentityTable::identitiesByIDLocked() const {
  // Sorted with a copy of each id beside its pointer, so that comparing does not
  // reach into the map's scattered nodes. The order of the UUID bytes is the
  // order of the upper-case texts.
  std::vector<std::pair<base::UUID, const DeviceIdentity*>> keyed;
  keyed.reserve(maps_.byID.size());
  for (const auto& [id, identity] : maps_.byID) keyed.emplace_back(id.raw, &identity);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const DeviceIdentity*> ordered;
  ordered.reserve(keyed.size());
  for (const auto& [id, identity] : keyed) ordered.push_back(identity);
  return ordered;
}

IdentitySnapshot IdentityTable::snapshotLocked() const {
  IdentitySnapshot snapshot;
  snapshot.version = 1;
  snapshot.identities.reserve(maps_.byID.size());
  for (const DeviceIdentity* identity : identitiesByIDLocked()) snapshot.identities.push_back(*identity);
  snapshot.redirects.reserve(maps_.redirects.size());
  for (const auto& [from, to] : maps_.redirects) snapshot.redirects.push_back({from, to});
  snapshot.ipBindings.reserve(maps_.byIP.size());
  for (const auto& [key, id] : maps_.byIP) snapshot.ipBindings.push_back({key, id});
  return snapshot;
}

std::string IdentityTable::snapshotTextLocked() const {
  const std::vector<const DeviceIdentity*> identities = identitiesByIDLocked();
  std::vector<IdentitySnapshot::Redirect> redirects;
  redirects.reserve(maps_.redirects.size());
  for (const auto& [from, to] : maps_.redirects) redirects.push_back({from, to});
  std::vector<IdentitySnapshot::IPBinding> ipBindings;
  ipBindings.reserve(maps_.byIP.size());
  for (const auto& [key, id] : maps_.byIP) ipBindings.push_back({key, id});
  return writeSnapshotText(SnapshotTextParts{1, identities, redirects, ipBindings});
}

void IdentityTable::restore(IdentitySnapshot snapshot) {
  const std::lock_guard guard(lock_);
  maps_ = Maps{};
  // Each map sized once: growing one rehashes every entry it holds so far.
  std::size_t bindings = 0;
  std::size_t tokens = 0;
  for (const auto& identity : snapshot.identities) {
    bindings += identity.macs.size();
    tokens += identity.tokens.size();
  }
  maps_.byID.reserve(snapshot.identities.size());
  maps_.byMAC.reserve(bindings);
  maps_.byToken.reserve(tokens);
  maps_.redirects.reserve(snapshot.redirects.size());
  maps_.byIP.reserve(snapshot.ipBindings.size());

  // The identity seen first wins every address and token that several claim; the
  // id breaks ties, and the snapshot's own order ties identical entries.
  std::vector<DeviceIdentity*> order;
  order.reserve(snapshot.identities.size());
  for (auto& identity : snapshot.identities) order.push_back(&identity);
  std::stable_sort(order.begin(), order.end(), [](const DeviceIdentity* a, const DeviceIdentity* b) {
    if (a->firstSeen != b->firstSeen) return a->firstSeen < b->firstSeen;
    return a->id < b->id;
  });

  for (DeviceIdentity* stored : order) {
    // Moved only when the id is new: try_emplace leaves its argument alone otherwise.
    const auto [slot, fresh] = maps_.byID.try_emplace(stored->id, std::move(*stored));
    if (!fresh) continue;
    DeviceIdentity& identity = slot->second;
    for (MACBinding& binding : identity.macs) {
      if (binding.role != MACRole::nic) continue;
      if (!binding.mac.isUniversalUnicast() || !maps_.byMAC.try_emplace(binding.mac, identity.id).second) {
        binding.role = MACRole::ephemeral;
      }
    }
    // Only earlier identities' tokens count: one this identity lists twice is
    // indexed to it already at the second, and stays.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < identity.tokens.size(); ++i) {
      const auto [entry, added] = maps_.byToken.try_emplace(identity.tokens[i], identity.id);
      if (!added && entry->second != identity.id) continue;
      if (kept != i) identity.tokens[kept] = std::move(identity.tokens[i]);
      ++kept;
    }
    identity.tokens.resize(kept);
  }

  for (const auto& redirect : snapshot.redirects) {
    if (maps_.byID.contains(redirect.from)) continue;
    maps_.redirects.insert_or_assign(redirect.from, redirect.to);
  }

  for (const auto& binding : snapshot.ipBindings) {
    const DeviceID id = canonical(binding.id);
    if (maps_.byID.contains(id)) maps_.byIP.insert_or_assign(binding.key, id);
  }

  // Judged against the redirects as restored: every id on one chain shares its
  // end, so removing some cannot change the verdict on the others.
  std::vector<DeviceID> dangling;
  for (const auto& [from, to] : maps_.redirects) {
    if (!maps_.byID.contains(canonical(from))) dangling.push_back(from);
  }
  for (const DeviceID& from : dangling) maps_.redirects.erase(from);
}

base::Expected<void, IdentityFileError> IdentityTable::persist(const std::filesystem::path& to) const {
  // Held through the write, so that of two persists to one file the later
  // snapshot is the one that stays.
  const std::lock_guard guard(lock_);
  const std::string text = snapshotTextLocked();
  // Readable by its owner alone, as the application's record of the devices it has seen.
  if (auto written = base::replaceFile(to, base::bytesOf(text), {.mode = 0600}); !written) {
    return base::Unexpected(IdentityFileError{IdentityFileError::Kind::fileSystem, std::move(written).error()});
  }
  return {};
}

base::Expected<std::unique_ptr<IdentityTable>, IdentityFileError> IdentityTable::load(
    const std::filesystem::path& from) {
  const auto content = readWholeFile(from);
  if (!content) return base::Unexpected(content.error());
  auto snapshot = parseSnapshotFile(*content);
  if (!snapshot) {
    const auto& error = snapshot.error();
    std::string where = error.path.empty() ? "" : " at " + error.path;
    return base::Unexpected(IdentityFileError{IdentityFileError::Kind::decoding,
                                              from.string() + " is not an identity snapshot" + where + ": " +
                                                  error.description});
  }
  auto table = std::make_unique<IdentityTable>();
  table->restore(std::move(*snapshot));
  return table;
}

}  // namespace vek::ear

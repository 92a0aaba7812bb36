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
#include "ear/identity/identity_table.h"

namespace vek::ear {

namespace {

namespace fs = std::filesystem;

std::string systemReason(int error) { return std::generic_category().message(error); }

IdentityFileError fileError(const std::string& what, const fs::path& path, int error) {
  return {IdentityFileError::Kind::fileSystem, what + " " + path.string() + ": " + systemReason(error)};
}

base::Expected<std::string, IdentityFileError> readWholeFile(const fs::path& path) {
  const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return base::Unexpected(fileError("cannot open", path, errno));
  std::string content;
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(fileError("cannot read", path, errno));
    }
    if (got == 0) break;
    content.append(chunk, static_cast<std::size_t>(got));
  }
  return content;
}

}  // namespace

IdentitySnapshot IdentityTable::snapshot() const {
  const std::lock_guard guard(lock_);
  return snapshotLocked();
}

IdentitySnapshot IdentityTable::snapshotLocked() const {
  IdentitySnapshot snapshot;
  snapshot.version = 1;
  snapshot.identities.reserve(maps_.byID.size());
  for (const auto& [id, identity] : maps_.byID) snapshot.identities.push_back(identity);
  // The order of the UUID bytes is the order of the upper-case texts.
  std::sort(snapshot.identities.begin(), snapshot.identities.end(),
            [](const DeviceIdentity& a, const DeviceIdentity& b) { return a.id < b.id; });
  snapshot.redirects.reserve(maps_.redirects.size());
  for (const auto& [from, to] : maps_.redirects) snapshot.redirects.push_back({from, to});
  snapshot.ipBindings.reserve(maps_.byIP.size());
  for (const auto& [key, id] : maps_.byIP) snapshot.ipBindings.push_back({key, id});
  return snapshot;
}

void IdentityTable::restore(const IdentitySnapshot& snapshot) {
  const std::lock_guard guard(lock_);
  maps_ = Maps{};

  // The identity seen first wins every address and token that several claim; the
  // id breaks ties, and the snapshot's own order ties identical entries.
  std::vector<const DeviceIdentity*> order;
  order.reserve(snapshot.identities.size());
  for (const auto& identity : snapshot.identities) order.push_back(&identity);
  std::stable_sort(order.begin(), order.end(), [](const DeviceIdentity* a, const DeviceIdentity* b) {
    if (a->firstSeen != b->firstSeen) return a->firstSeen < b->firstSeen;
    return a->id < b->id;
  });

  for (const DeviceIdentity* stored : order) {
    if (maps_.byID.contains(stored->id)) continue;
    DeviceIdentity identity = *stored;
    for (MACBinding& binding : identity.macs) {
      if (binding.role != MACRole::nic) continue;
      if (!binding.mac.isUniversalUnicast() || maps_.byMAC.contains(binding.mac)) {
        binding.role = MACRole::ephemeral;
      } else {
        maps_.byMAC.emplace(binding.mac, identity.id);
      }
    }
    // Only earlier identities' tokens count, so the index is filled afterwards.
    std::erase_if(identity.tokens, [&](const HardwareToken& token) { return maps_.byToken.contains(token); });
    for (const HardwareToken& token : identity.tokens) maps_.byToken.emplace(token, identity.id);
    maps_.byID.emplace(identity.id, std::move(identity));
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
  const std::string text = snapshotFileText(snapshotLocked());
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
  const auto snapshot = parseSnapshotFile(*content);
  if (!snapshot) {
    const auto& error = snapshot.error();
    std::string where = error.path.empty() ? "" : " at " + error.path;
    return base::Unexpected(IdentityFileError{IdentityFileError::Kind::decoding,
                                              from.string() + " is not an identity snapshot" + where + ": " +
                                                  error.description});
  }
  auto table = std::make_unique<IdentityTable>();
  table->restore(*snapshot);
  return table;
}

}  // namespace vek::ear

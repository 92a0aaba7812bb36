// The snapshot operations of IdentityTable: taking and restoring a snapshot, and
// the snapshot file written atomically and read back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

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

// Every byte of `bytes` to `fd`; errno or 0.
int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// Replaces `target` with `bytes` so that a reader sees the old file or the new one
// whole, never a part: the bytes go to a fresh file in the same folder (a rename
// is atomic only within one file system), are flushed to the disk, and the file is
// then renamed over the target. On failure the temporary file is removed and the
// target is untouched.
std::optional<IdentityFileError> replaceFile(const fs::path& target, std::string_view bytes) {
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  // Hidden and unique beside the target; appended piecewise, since GCC 12 warns
  // falsely about "." + a string temporary.
  std::string name = ".";
  name += target.filename().string();
  name += ".XXXXXX";
  std::string temporary = (folder / name).string();
  base::UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (file.get() < 0) return fileError("cannot create a temporary file in", folder, errno);

  int error = writeAll(file.get(), bytes);
  std::string step = "cannot write";
  if (error == 0 && ::fsync(file.get()) != 0) {
    error = errno;
    step = "cannot flush";
  }
  if (const int closed = file.close(); error == 0 && closed != 0) {
    error = closed;
    step = "cannot close";
  }
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) {
    error = errno;
    step = "cannot rename the temporary file over";
  }
  if (error != 0) {
    ::unlink(temporary.c_str());
    return fileError(step, target, error);
  }
  // The rename itself lives in the folder; flushing it keeps a crash from
  // bringing back the old file. The new content is in place either way, so a
  // folder that cannot be flushed is not a failure of the write.
  if (const base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) (void)::fsync(dir.get());
  return std::nullopt;
}

base::Expected<std::string, IdentityFileError> readWholeFile(const fs::path& path) {
  const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return base::Unexpected(fileError("cannot open", path, errno));
  std::string content;
  // Sized once where the size is known: growing by doubling copies a large file
  // several times and holds two copies at once.
  if (struct stat status{}; ::fstat(file.get(), &status) == 0 && status.st_size > 0) {
    content.reserve(static_cast<std::size_t>(status.st_size));
  }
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

std::optional<IdentityFileError> IdentityTable::persist(const std::filesystem::path& to) const {
  // Held through the write, so that of two persists to one file the later
  // snapshot is the one that stays.
  const std::lock_guard guard(lock_);
  return replaceFile(to, snapshotTextLocked());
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

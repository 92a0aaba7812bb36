// IdentitySnapshot: the identity table's saved form, and the JSON text of the
// snapshot file. The table takes and restores snapshots (identity_table.h); this
// file only says what one holds and how it is written and read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/json.h"
#include "ear/identity/identity_values.h"

namespace vek::ear {

struct IdentitySnapshot {
  struct Redirect {
    DeviceID from;
    DeviceID to;

    friend bool operator==(const Redirect&, const Redirect&) = default;
  };
  struct IPBinding {
    IPKey key;
    DeviceID id;

    friend bool operator==(const IPBinding&, const IPBinding&) = default;
  };

  // Written as 1; any integer is read and restored alike.
  std::int64_t version = 1;
  std::vector<DeviceIdentity> identities;
  std::vector<Redirect> redirects;
  std::vector<IPBinding> ipBindings;

  friend bool operator==(const IdentitySnapshot&, const IdentitySnapshot&) = default;
};

// Why a snapshot file could not be written, read or decoded.
struct IdentityFileError {
  enum class Kind : std::uint8_t {
    fileSystem,  // opening, reading, writing, flushing or renaming failed
    decoding,    // the bytes are not a snapshot
  };
  Kind kind = Kind::fileSystem;
  // One line for people: the file, then the system's reason or where in the
  // document decoding failed.
  std::string description;

  friend bool operator==(const IdentityFileError&, const IdentityFileError&) = default;
};

// {"identities", "ipBindings", "redirects", "version"}, every list in the
// snapshot's own order; dates in whole seconds.
base::JSON toJSON(const IdentitySnapshot& snapshot);
// All four members are required; any member failing to read fails the whole.
[[nodiscard]] base::Expected<IdentitySnapshot, base::JSONError> readIdentitySnapshot(const base::JSON& value);

// The file's bytes: compact, keys sorted at every level, "/" escaped, no line break.
[[nodiscard]] std::string snapshotFileText(const IdentitySnapshot& snapshot);
// The snapshot in a file's bytes; not JSON, or not a snapshot, is an error.
[[nodiscard]] base::Expected<IdentitySnapshot, base::JSONError> parseSnapshotFile(std::string_view text);

}  // namespace vek::ear

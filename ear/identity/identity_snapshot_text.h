// The snapshot file's text written straight from the values and read straight back
// into them, without a JSON document tree in between: a tree costs tens of bytes
// per member and a node per value, which at 100 000 devices is seconds and several
// times the file in memory. identity_snapshot.h's snapshotFileText and
// parseSnapshotFile are built on these two.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ear/identity/identity_snapshot.h"

namespace vek::ear {

// A snapshot's parts where they already lie, so that a table can write its file
// without first copying every identity into an IdentitySnapshot.
struct SnapshotTextParts {
  std::int64_t version = 1;
  std::span<const DeviceIdentity* const> identities;  // in file order
  std::span<const IdentitySnapshot::Redirect> redirects;
  std::span<const IdentitySnapshot::IPBinding> ipBindings;
};

// The file's bytes, byte for byte base::writeJSON(toJSON(snapshot)): compact,
// members in name order at every level, "/" escaped.
[[nodiscard]] std::string writeSnapshotText(const SnapshotTextParts& parts);
[[nodiscard]] std::string writeSnapshotText(const IdentitySnapshot& snapshot);

// The snapshot in `text` when the text has the plain form: one JSON object whose
// members at every level are exactly the listed ones, each once, in any order and
// with any JSON white space between tokens; integers in plain decimal within
// their field's range; texts of printable ASCII whose only escape is "\/"; every
// value valid as readIdentitySnapshot reads it. Everything this system writes has
// that form. For any other text it gives none, and the document reader must
// judge it: a refusal here is not a verdict, only a way out, so that what it
// accepts is always exactly what the document reader would read.
[[nodiscard]] std::optional<IdentitySnapshot> readPlainSnapshotText(std::string_view text);

}  // namespace vek::ear

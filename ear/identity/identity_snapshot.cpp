/*
 * Turns an IdentitySnapshot into a JSON document tree and back, and chooses how file text is read.
 * toJSON builds the tree; readIdentitySnapshot takes one apart, stopping at the first member that
 * fails and handing its error up. File text is written without a tree, through writeSnapshotText,
 * while parseSnapshotFile builds a tree only when readPlainSnapshotText gives nothing. A change to
 * the file's form therefore has to be made here and in the text reader and writer alike, or the
 * two ways would disagree.
 */
#include "ear/identity/identity_snapshot.h"

#include <utility>

#include "ear/identity/identity_json.h"
#include "ear/identity/identity_snapshot_text.h"

namespace vek::ear {

using base::Expected;
using base::JSON;
using base::JSONError;
using base::Unexpected;

namespace {

Expected<IdentitySnapshot::Redirect, JSONError> readRedirect(const JSON& value) {
  const auto from = base::readMember(value, "from", readDeviceID);
  if (!from) return Unexpected(from.error());
  const auto to = base::readMember(value, "to", readDeviceID);
  if (!to) return Unexpected(to.error());
  return IdentitySnapshot::Redirect{*from, *to};
}

Expected<IdentitySnapshot::IPBinding, JSONError> readIPBinding(const JSON& value) {
  const auto key = base::readMember(value, "key", readIPKey);
  if (!key) return Unexpected(key.error());
  const auto id = base::readMember(value, "id", readDeviceID);
  if (!id) return Unexpected(id.error());
  return IdentitySnapshot::IPBinding{*key, *id};
}

}  // namespace

JSON toJSON(const IdentitySnapshot& snapshot) {
  // Starting from JSON::array() makes an empty list come out as [] rather than null.
  JSON identities = JSON::array();
  for (const auto& identity : snapshot.identities) identities.push_back(toJSON(identity));
  JSON redirects = JSON::array();
  for (const auto& redirect : snapshot.redirects) {
    redirects.push_back({{"from", toJSON(redirect.from)}, {"to", toJSON(redirect.to)}});
  }
  JSON ipBindings = JSON::array();
  for (const auto& binding : snapshot.ipBindings) {
    ipBindings.push_back({{"id", toJSON(binding.id)}, {"key", toJSON(binding.key)}});
  }
  return {
      {"identities", std::move(identities)},
      {"ipBindings", std::move(ipBindings)},
      {"redirects", std::move(redirects)},
      {"version", snapshot.version},
  };
}

Expected<IdentitySnapshot, JSONError> readIdentitySnapshot(const JSON& value) {
  // The order of these reads decides which error is reported when several members are bad: version
  // first, ipBindings last.
  const auto version = base::readMember(value, "version", base::readInteger<std::int64_t>);
  if (!version) return Unexpected(version.error());
  // The three lists are not const, so that the return below can move them out instead of copying.
  auto identities = base::readMember(value, "identities",
                                     [](const JSON& array) { return base::readArray(array, readDeviceIdentity); });
  if (!identities) return Unexpected(identities.error());
  auto redirects =
      base::readMember(value, "redirects", [](const JSON& array) { return base::readArray(array, readRedirect); });
  if (!redirects) return Unexpected(redirects.error());
  auto ipBindings =
      base::readMember(value, "ipBindings", [](const JSON& array) { return base::readArray(array, readIPBinding); });
  if (!ipBindings) return Unexpected(ipBindings.error());
  return IdentitySnapshot{*version, std::move(*identities), std::move(*redirects), std::move(*ipBindings)};
}

std::string snapshotFileText(const IdentitySnapshot& snapshot) { return writeSnapshotText(snapshot); }

Expected<IdentitySnapshot, JSONError> parseSnapshotFile(std::string_view text) {
  // Files this system wrote take the fast way; the document reader judges the
  // rest and says what is wrong with them.
  if (auto plain = readPlainSnapshotText(text)) return std::move(*plain);
  // Parsing starts over from the first byte, since the plain reader hands back neither a partial
  // result nor a reason.
  const auto document = base::parseJSON(text);
  if (!document) return Unexpected(document.error());
  return readIdentitySnapshot(*document);
}

}  // namespace vek::ear

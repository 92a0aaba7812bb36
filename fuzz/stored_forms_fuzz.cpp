// Stored and administrator-written texts from outside: the identity snapshot file,
// the termination policy and code-signing requirements must each give a value or
// a refusal, never a crash. The snapshot's fast reader must moreover read only
// what the document reader reads, and read it alike.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "base/signing/code_requirement.h"
#include "contain/terminate/contain_policy.h"
#include "contain/witness/contain_witness.h"
#include "ear/identity/identity_snapshot.h"
#include "ear/identity/identity_snapshot_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto plain = vek::ear::readPlainSnapshotText(text)) {
    const auto document = vek::base::parseJSON(text);
    if (!document) std::abort();
    const auto reference = vek::ear::readIdentitySnapshot(*document);
    if (!reference || !(*reference == *plain)) std::abort();
  }
  (void)vek::ear::parseSnapshotFile(text);
  (void)vek::contain::ContainPolicy::parse(std::span(data, size));
  (void)vek::base::CodeRequirement::parse(text);
  // A witness store read from a file is written back as a file that reads the same.
  if (const auto store = vek::contain::ContainWitness::decode(std::span(data, size))) {
    const auto bytes = vek::contain::ContainWitness::encode(*store);
    if (!bytes || vek::contain::ContainWitness::decode(*bytes) != store) std::abort();
  }
  return 0;
}

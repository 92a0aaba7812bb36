// Stored and administrator-written texts from outside: the identity snapshot file,
// the termination policy, code-signing requirements, the code-identity registry
// and the containment helper's state files must each give a value or a refusal,
// never a crash; a state file that reads is written back as one that reads the same. The snapshot's fast reader must moreover read only
// what the document reader reads, and read it alike.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "base/signing/code_requirement.h"
#include "contain/isolation/host_isolation.h"
#include "contain/quarantine/quarantine_state.h"
#include "contain/terminate/contain_policy.h"
#include "contain/witness/contain_witness.h"
#include "ear/identity/identity_snapshot.h"
#include "ear/identity/identity_snapshot_text.h"
#include "platform/linux/processes/code_identity_registry.h"

namespace {

// What `decode` reads from a file is written back by `encode` as a file that reads
// the same.
template <typename Decode, typename Encode>
void roundTrips(std::span<const std::uint8_t> file, Decode decode, Encode encode) {
  if (const auto value = decode(file)) {
    const auto bytes = encode(*value);
    if (!bytes || decode(*bytes) != value) std::abort();
  }
}

}  // namespace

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
  (void)vek::platform::CodeIdentityRegistry::parse(std::span(data, size));
  namespace contain = vek::contain;
  const std::span file(data, size);
  roundTrips(
      file, [](auto bytes) { return contain::ContainWitness::decode(bytes); },
      [](const auto& value) { return contain::ContainWitness::encode(value); });
  roundTrips(
      file, [](auto bytes) { return contain::VEKQuarantine::decode(bytes); },
      [](const auto& value) { return contain::VEKQuarantine::encode(value); });
  roundTrips(
      file, [](auto bytes) { return contain::VEKIsolation::decode(bytes); },
      [](const auto& value) { return contain::VEKIsolation::encode(value); });
  return 0;
}

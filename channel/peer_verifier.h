// PeerVerifier: the seam through which a connection decides whether the process at
// its other end runs code that satisfies the connection's code-signing
// requirement, and notices when that process starts running other code.
//
// The connection asks `verify` once, before the first message is handled, and
// `executableOf` again for every message; a changed answer cuts the connection.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/unique_fd.h"

namespace vek::channel {

// Who the process at the other end of a connection is, as the kernel reported
// it: a plain value, which the connection keeps and hands out.
struct PeerIdentity {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;  // effective for a caller (taken when it connected)
  std::uint32_t gid = 0;

  friend bool operator==(const PeerIdentity&, const PeerIdentity&) = default;
};

// Handles on the peer process that go on referring to it however its pid is
// reused. Owned by the link that holds the peer's socket, so they live exactly as
// long as it; whoever looks at the process borrows them.
struct PeerHandles {
  // Refers to exactly this process; invalid when the kernel gave none.
  base::UniqueFd pidfd;
  // /proc/<pid> opened while it was this process's (openProcessDirectory), so
  // that looking at the process costs one call; invalid when not open.
  base::UniqueFd procfd;
  // Its status, opened with it (openProcessFiles) for a verifier that reads it
  // for every message; invalid when not open. A read answers for the process as
  // it is then.
  base::UniqueFd status;
};

// The process at the other end of a connection: who it is and the handles on it.
struct PeerProcess {
  PeerIdentity identity;
  PeerHandles handles;
};

// Which executable file, in which version, a process runs: two processes with equal
// identities run the same bytes.
struct ExecutableIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;

  friend bool operator==(const ExecutableIdentity&, const ExecutableIdentity&) = default;
};

class PeerVerifier {
 public:
  virtual ~PeerVerifier() = default;

  // The identity of the executable `peer` runs, when that code satisfies
  // `requirement`; otherwise why not, in a few words. Safe to call from several
  // threads at once.
  [[nodiscard]] virtual base::Expected<ExecutableIdentity, std::string> verify(std::string_view requirement,
                                                                              const PeerProcess& peer) = 0;

  // The identity of the executable `peer` runs now; none once the process has
  // ended or its executable cannot be looked at. Called for every message, so
  // cheap; safe to call from several threads at once.
  [[nodiscard]] virtual std::optional<ExecutableIdentity> executableOf(const PeerProcess& peer) = 0;
};

}  // namespace vek::channel

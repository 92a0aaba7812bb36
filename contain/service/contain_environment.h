// Environment: every effect the containment helper has on the machine, and every
// fact it reads from it, as replaceable operations, so that each decision runs
// against substitutes in tests. The production record is made at the program's
// entry (contain-helper/default_environment.h).
//
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/unique_fd.h"
#include "contain/quarantine/neighbour_table.h"
#include "contain/terminate/contain_policy.h"
#include "contain/terminate/contain_proc.h"
#include "contain/terminate/contain_signing.h"

namespace vek::contain {

// Where the bytes of a damaged state file are kept, and whether they were put
// there just now (false: by an earlier look at the same file).
struct KeptAside {
  std::string path;
  bool now = false;

  friend bool operator==(const KeptAside&, const KeptAside&) = default;
};

// A process held so that a signal reaches exactly it, however its pid is reused
// after it ends (a pidfd on Linux); `handle` is invalid for a substitute.
struct ProcessPin {
  std::int32_t pid = 0;
  base::UniqueFd handle;
};

// A state file as read: its bytes, or the errno that kept it from being read
// (base::readFile): ENOENT when there is none, EFBIG when it is longer than its
// limit.
using StateFileBytes = base::Expected<std::vector<std::uint8_t>, int>;

// What a request that changes the state kept in the file `what` answers when the
// file was not read: none when it was, or when there is none yet. A file over its
// `limit` or unreadable is refused and left as it is for an administrator, never
// taken for an empty state and written over.
[[nodiscard]] std::optional<std::string> stateFileProblem(std::string_view what, const StateFileBytes& read,
                                                          std::int64_t limit);

struct Environment {
  std::function<ContainPolicy::Load()> loadPolicy;
  std::function<std::set<std::string>()> localIPs;
  std::function<std::optional<ContainProcIdentity>(std::int32_t pid)> identity;
  std::function<std::optional<std::string>(std::int32_t pid)> path;
  std::function<std::optional<std::vector<std::string>>(std::int32_t pid)> argv;
  std::function<bool(std::int32_t pid, std::int64_t port, const std::string& ip)> listens;
  std::function<std::optional<ContainSigningFacts>(std::int32_t pid)> signing;
  // The user database's home directory of `uid`; none without an entry.
  std::function<std::optional<std::string>(std::uint32_t uid)> homeDirectory;
  // Appends one line to the audit log; true when written.
  std::function<bool(const std::string& line)> audit;
  // Holds process `pid` from now on; none when it is gone.
  std::function<std::optional<ProcessPin>(std::int32_t pid)> pin;
  // SIGTERM to the pinned process: 0, or the errno (ESRCH once it has ended).
  std::function<std::int32_t(const ProcessPin& target)> sendTerm;
  std::int32_t selfPID = 0;
  // The state files, whole and unchecked, each up to its limit.
  std::function<StateFileBytes()> readWitness;
  std::function<bool(const std::vector<std::uint8_t>& bytes)> writeWitness;
  std::function<StateFileBytes()> readQuarantine;
  std::function<bool(const std::vector<std::uint8_t>& bytes)> writeQuarantine;
  // The neighbour table: which hardware address answers at each IPv4 address,
  // where each answers now, and who claimed each address lately.
  std::function<NeighbourTable()> arp;
  // The IPv4 default gateways, dotted.
  std::function<std::set<std::string>()> gateways;
  // This host's own hardware addresses, normalised.
  std::function<std::set<std::string>()> localMACs;
  // The packet-filter tool with `arguments` and standard input (none: the null
  // device); its exit status and standard output followed by standard error.
  std::function<std::pair<std::int32_t, std::string>(const std::vector<std::string>& arguments,
                                                     const std::optional<std::string>& input)>
      pfctl;
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<StateFileBytes()> readIsolation;
  // Bytes: writes the file; none: removes it (true when gone, already gone included).
  std::function<bool(const std::optional<std::vector<std::uint8_t>>& bytes)> writeIsolation;
  // Keeps the state file at `path`, which does not decode, aside (keepStateAside);
  // none when it cannot be.
  std::function<std::optional<KeptAside>(const std::string& path)> keepAside;
};

// Puts `data` at `path` as a root-owned file of mode 0644 that survives a crash
// whole: written to <path>.tmp.<pid> (a leftover of that name replaced, never
// followed), flushed, given to root, renamed over `path`, the folder flushed.
// True when the new content is in place; on false the old file is as it was and
// no temporary file is left.
[[nodiscard]] bool writeRootFile(const std::vector<std::uint8_t>& data, const std::string& path);

// Keeps the regular file at `path` aside as <path>.damaged-<its modification time,
// e.g. 20261218T141503Z>: a second name for the same file, so that its bytes
// outlive whatever later replaces or removes `path`, and are never written over.
// Looking again at the same file finds it kept already. None when there is no
// such file or it cannot be kept.
[[nodiscard]] std::optional<KeptAside> keepStateAside(const std::string& path);

// Writes the event line of `event` to the audit log; a line that cannot be written
// changes nothing of what the caller does, which the log's own failure reports.
void logEvent(const Environment& env, std::string_view event, std::int32_t callerPID, const std::string& detail);

}  // namespace vek::contain

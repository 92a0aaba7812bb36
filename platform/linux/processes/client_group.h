// ClientGroup: who may use the helpers on a host with many users. A helper acts
// for the whole host, so it serves a caller only when the caller's real user is
// root or a member of the clients' group, the group its set-group-id clients are
// installed to (mode 2750, so no one else can even run them). The code the
// caller runs is checked besides, by the channel.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "channel/peer_verifier.h"

namespace vek::platform::ClientGroup {

// A root-owned file whose first line names another group than the build's.
inline constexpr std::string_view overridePath = "/etc/vek/client-group";

// The user and groups of a process as the kernel reports them.
struct Credentials {
  std::uint32_t realUID = 0;
  std::uint32_t realGID = 0;
  std::vector<std::uint32_t> groups;  // supplementary

  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// The real user and group and the supplementary groups in /proc/<pid>/status
// text ("Uid:", "Gid:", "Groups:"); none when a line is missing or malformed.
[[nodiscard]] std::optional<Credentials> parseStatus(std::string_view text);

// Nothing when a process with `credentials` may use the helpers: its real user is
// root, or its real group or one of its supplementary groups is `gid` (none: the
// group `name` does not exist). The effective group never counts: every user who
// runs a client has it. Else why not, in words for an administrator.
[[nodiscard]] std::optional<std::string> problem(const Credentials& credentials, std::optional<gid_t> gid,
                                                 const std::string& name);

// The clients' group: the first line of the file at `path` when that file is
// root's, writable by no one else, in a folder that is too, and the line is a
// group name; the build's group when there is no file. Else why, when the file is
// there but cannot be trusted or read: then only root is served.
[[nodiscard]] base::Expected<std::string, std::string> name(const std::string& path);

// The check both helpers run on every caller before its code is looked at:
// nothing when the caller may go on, else why not. The group's name and number
// are looked up afresh for each caller, so an administrator's change counts at
// once.
[[nodiscard]] std::function<std::optional<std::string>(const channel::PeerProcess&)> callerCheck(
    std::string path = std::string(overridePath));

// For a client: nothing when this process's user may use the helpers, as they
// will judge it; else why not, so that the client can say so rather than be
// turned away unheard.
[[nodiscard]] std::optional<std::string> selfProblem(const std::string& path = std::string(overridePath));

// For a client: gives up the group it was started set-group-id to, real,
// effective and saved, so that nothing it does afterwards (an option's file
// opened, a folder read) has the group's rights. The bit has done its work by
// then: the loader started the process in secure-execution mode, and it stays so.
// False when the group could not be given up: the client must stop.
[[nodiscard]] bool giveUpStartGroup();

}  // namespace vek::platform::ClientGroup

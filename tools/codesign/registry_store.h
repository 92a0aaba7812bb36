// The code-identity registry as vek-codesign reads and changes it.
//
// Read as the helpers read it: trusted only under the root-owned-file rules for
// uid 0 (the file and its folder owned by root, writable by nobody else, the file
// not a link), and whole or not at all. A change is a read, the change and a write
// by base::replaceFile (a temporary file beside the registry, flushed, renamed over
// it, the folder flushed), leaving the file at mode 0644 and owner 0:0 whatever
// the umask. A registry that is not trusted, or does not parse, is never written
// over: replacing it would drop entries nobody meant to drop, or bless a file
// someone else could have written.
//
// Concurrent changes take turns under an exclusive flock on the registry's folder,
// held from before the read until after the rename, so two runs never both start
// from the same old file and lose one another's entry. The folder, not a lock file
// beside the registry: it must exist and be root-owned anyway, while a lock file
// would be one more file in a trusted folder to vet and to leave behind. Only
// vek-codesign takes the lock; someone editing the file by hand meanwhile is not
// held off.
#pragma once

#include <functional>
#include <string>

#include "base/expected.h"
#include "platform/linux/processes/code_identity_registry.h"

namespace vek::tools::codesign {

// The registry at `path` when it is trusted and parses; else why it vouches for
// nothing, e.g. "no registry at /etc/vek/code-identity.json" or "registry
// /etc/vek/code-identity.json is not trusted: group/other writable".
[[nodiscard]] base::Expected<platform::CodeIdentityRegistry, std::string> readRegistry(const std::string& path);

// What a change does to the registry; failing leaves the file as it was.
using RegistryChange = std::function<base::Expected<void, std::string>(platform::CodeIdentityRegistry&)>;

// Applies `change` to the registry at `path` (an empty one when there is no file
// yet, in a folder that passes the rules) and puts the result in place. The
// failure is the change's own, or says why nothing was written, e.g. "cannot write
// /etc/vek/code-identity.json: /etc/vek is group/other writable".
[[nodiscard]] base::Expected<void, std::string> changeRegistry(const std::string& path, const RegistryChange& change);

}  // namespace vek::tools::codesign

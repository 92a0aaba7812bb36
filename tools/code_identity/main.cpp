// vek-code-identity: prints, for each executable named, the entry that registers it
// in the code-identity registry: its SHA-256, hashed exactly as the helpers hash a
// running process's executable, with a template of the facts for the
// administrator to correct (anchor, identifier, team, entitlements) before adding
// the line to the "executables" list of the registry.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "platform/linux/code_identity_registry.h"
#include "platform/linux/process_code_facts.h"

namespace {

constexpr std::string_view usage = "usage: vek-code-identity EXECUTABLE...";

// The template's facts: signed by some maker's certificate, known by the file name.
vek::base::CodeFacts templateFacts(const std::string& path) {
  const auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return {.anchor = vek::base::CodeAnchor::appleGeneric, .identifier = name.empty() ? path : name};
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> paths(argv + 1, argv + argc);
  if (paths.empty() || paths[0] == "--help" || paths[0] == "-h") {
    (paths.empty() ? std::cerr : std::cout) << usage << "\n";
    return paths.empty() ? 2 : 0;
  }
  int status = 0;
  for (const auto& path : paths) {
    const vek::base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
      std::cerr << "vek-code-identity: " << path << ": " << std::strerror(errno) << "\n";
      status = 1;
      continue;
    }
    const auto digest = vek::platform::hashFile(fd.get());
    if (!digest) {
      std::cerr << "vek-code-identity: " << path << ": not a regular file that could be read whole\n";
      status = 1;
      continue;
    }
    std::cout << vek::platform::CodeIdentityRegistry::entry(*digest, templateFacts(path)) << "\n";
  }
  return status;
}

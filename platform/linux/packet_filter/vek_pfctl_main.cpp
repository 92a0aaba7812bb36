// vek-pfctl: the packet-filter tool on Linux, the containment helper's stand-in
// for pfctl. It takes exactly the invocations the helper makes (vek_pfctl.h) and
// keeps their effects on nftables through the nft program at its fixed path.
#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "platform/linux/packet_filter/nft_anchor.h"
#include "platform/linux/packet_filter/vek_pfctl.h"

namespace {

using namespace vek;

base::Expected<std::string, std::string> standardInput(std::size_t limit) {
  auto text = base::readAll<std::string>(STDIN_FILENO, limit);
  if (!text) return base::Unexpected(base::readFailureText(text.error()));
  return *std::move(text);
}

std::uint64_t randomToken() {
  std::uint64_t value = 0;
  while (::getrandom(&value, sizeof value, 0) != sizeof value) {
  }
  // Kept below 2^63 so that every reader takes it as a plain number.
  return (value >> 1) | 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto deadline = std::chrono::steady_clock::now() + platform::invocationLimit;
  const platform::PfctlSystem system{
      .nft = [deadline](const std::vector<std::string>& arguments, const std::optional<std::string>& input) {
        return platform::runNft(std::string(platform::NftAnchor::nftPath), arguments, input, deadline);
      },
      .input = standardInput,
      .referencesPath = std::string(platform::NftAnchor::referencesPath),
      .newToken = randomToken,
      .devices = platform::ethernetInterfaces,
  };
  const auto outcome = platform::pfctl(std::vector<std::string>(argv + 1, argv + argc), system);
  std::cout << outcome.out << std::flush;
  std::cerr << outcome.err << std::flush;
  return outcome.status;
}

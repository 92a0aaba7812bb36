// com.vek.ear.helper: the capture relay helper. A root daemon started on demand
// for its service name; it serves the relay until it is told to stop, then ends
// the relay and closes the capture device before it exits.
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <string>

#include "base/run_loop.h"
#include "channel/listener.h"
#include "ear/capture/bpf_device.h"
#include "ear/relay/ear_helper_config.h"
#include "ear/relay/ear_helper_service.h"
#include "ear/relay/relay_contract.h"
#include "platform/capture.h"
#include "platform/linux/client_group.h"
#include "platform/linux/code_identity_registry.h"
#include "platform/linux/network_interfaces.h"
#include "platform/linux/registry_peer_verifier.h"

namespace {

using namespace vek;

constexpr int stopSignals[] = {SIGTERM, SIGINT};

std::string configuredInterface() {
  return ear::VEKEarHelperConfig::interface(ear::VEKEarHelperConfig::path, [] {
    return ear::VEKEarHelperConfig::autoInterface(platform::NetworkInterfaces::primaryIPv4Interface,
                                                  platform::NetworkInterfaces::ipv4UpInterfaces,
                                                  platform::NetworkInterfaces::isEthernet);
  });
}

bool configuredPromiscuous() { return ear::VEKEarHelperConfig::promiscuous(ear::VEKEarHelperConfig::promiscPath); }

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::cerr << "com.vek.ear.helper must run as root\n";
    return 78;
  }
  if (!base::blockSignals(stopSignals)) {
    std::cerr << "com.vek.ear.helper: cannot block the stop signals\n";
    return 1;
  }
  const ear::VEKEarSigningIdentity identity;
  const auto syscalls = platform::defaultBPFSyscalls();
  const auto service = ear::VEKEarHelperService::create(
      identity.clientRequirement(), configuredInterface, configuredPromiscuous,
      [syscalls] { return std::make_shared<ear::BPFDevice>(syscalls); });

  auto listener = channel::Listener::withServiceName(
      std::string(ear::VEKEarHelperContract::machServiceName),
      {.verifier = platform::registryPeerVerifier(std::string(platform::CodeIdentityRegistry::path)),
       .admitCaller = platform::ClientGroup::callerCheck()});
  if (!listener) {
    std::cerr << "com.vek.ear.helper: " << listener.error() << "\n";
    return 1;
  }
  (*listener)->setDelegate(service);
  (*listener)->resume();

  base::RunLoop loop;
  const bool stopped = loop.run(stopSignals);
  (*listener)->invalidate();
  service->shutdown();
  return stopped ? 0 : 1;
}

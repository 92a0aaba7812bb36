// com.vek.ear.helper: the capture relay helper. A root daemon started on demand
// for its service name; it serves the relay until it is told to stop, then ends
// the relay and closes the capture device before it exits.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <string>

#include "base/run_loop.h"
#include "channel/listener.h"
#include "ear/capture/bpf_device.h"
#include "ear/relay/ear_helper_config.h"
#include "ear/relay/ear_helper_service.h"
#include "ear/relay/refusal_journal.h"
#include "ear/relay/relay_contract.h"
#include "platform/capture.h"
#include "platform/linux/processes/client_group.h"
#include "platform/linux/processes/code_identity_registry.h"
#include "platform/linux/network/network_interfaces.h"
#include "platform/linux/processes/registry_peer_verifier.h"
#include "platform/linux/service_manager/systemd_journal.h"

namespace {

using namespace vek;

// The same list is blocked at the start of main and later waited for by the run loop; a signal
// blocked but not waited for would be ignored.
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
  const base::Journal journal = platform::systemJournal("com.vek.ear.helper");
  const auto failed = [&journal](const std::string& problem) {
    std::cerr << "com.vek.ear.helper: " << problem << "\n";
    journal({.priority = base::LogPriority::error, .message = "not started: " + problem});
    return 1;
  };
  if (!base::blockSignals(stopSignals)) return failed("cannot block the stop signals");
  const ear::VEKEarSigningIdentity identity;
  const auto requirement = identity.clientRequirement();
  if (!requirement) return failed("no requirement for the clients: " + requirement.error());
  const auto syscalls = platform::defaultBPFSyscalls();
  const auto service = ear::VEKEarHelperService::create(
      *requirement, configuredInterface, configuredPromiscuous,
      [syscalls] { return std::make_shared<ear::BPFDevice>(syscalls); }, journal);

  const auto refusals = std::make_shared<ear::RefusalJournal>(journal);
  auto listener = channel::Listener::withServiceName(
      std::string(ear::VEKEarHelperContract::machServiceName),
      {.verifier = platform::registryPeerVerifier(std::string(platform::CodeIdentityRegistry::path)),
       .admitCaller = platform::ClientGroup::callerCheck(),
       .onRefused = [refusals](const channel::PeerIdentity& caller, const std::string& reason) {
         refusals->refused(caller, reason);
       },
       .onShortage = [journal](const std::string& problem) {
         journal({.priority = base::LogPriority::warning,
                  .message = "shortage: " + problem,
                  .fields = {{"VEK_EVENT", "shortage"}, {"VEK_DETAIL", problem}}});
       }});
  if (!listener) return failed(listener.error());
  (*listener)->setDelegate(service);
  (*listener)->resume();
  journal({.priority = base::LogPriority::info,
           .message = "started: serving " + std::string(ear::VEKEarHelperContract::machServiceName) + ", protocol " +
                      std::to_string(ear::VEKEarHelperContract::protocolVersion)});

  base::RunLoop loop;
  // What the tally only counted is told once its minute is over.
  const base::RepeatingTimer refusalFlush(loop, std::chrono::seconds(60), [refusals] { refusals->flush(); });
  const bool stopped = loop.run(stopSignals);
  (*listener)->invalidate();
  service->shutdown();
  journal({.priority = stopped ? base::LogPriority::info : base::LogPriority::error,
           .message = stopped ? "stopped" : "stopped: the run loop failed"});
  return stopped ? 0 : 1;
}

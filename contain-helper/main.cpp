// com.vek.contain.helper: the containment helper. In service mode a root daemon
// that serves the companion application's containment requests until it is told
// to stop; in exec mode, for an administrator who is already root, a root shell.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/run_loop.h"
#include "channel/listener.h"
#include "contain-helper/default_environment.h"
#include "contain/service/contain_contract.h"
#include "contain/service/contain_helper_service.h"
#include "contain/terminate/contain_paths.h"
#include "platform/linux/processes/client_group.h"
#include "platform/linux/processes/linux_proc.h"
#include "platform/linux/processes/registry_peer_verifier.h"
#include "platform/linux/service_manager/systemd_journal.h"

namespace {

using namespace vek;

constexpr int stopSignals[] = {SIGTERM, SIGINT};

[[noreturn]] void die(const std::string& message) {
  std::cerr << message << "\n";
  std::exit(77);
}

std::string errorText() { return std::strerror(errno); }

// Replaces the helper with a root shell, for an administrator who is root
// already: both the real and the effective user must be root, so that a helper
// file given the set-user-id bit makes no one root who was not.
[[noreturn]] void execAsRoot(const std::vector<std::string>& arguments) {
  if (arguments[2] != "/bin/bash") die("--vek-exec-as-root: only /bin/bash is allowed");
  if (::geteuid() != 0) die("--vek-exec-as-root: euid is not 0");
  if (::getuid() != 0) die("--vek-exec-as-root: uid is not 0");
  if (::setgid(0) != 0) die("setgid(0): " + errorText());
  if (::setuid(0) != 0) die("setuid(0): " + errorText());
  if (::getuid() != 0 || ::geteuid() != 0 || ::getgid() != 0) die("promotion to uid/gid 0 did not take effect");
  ::setenv("PATH", "/usr/bin:/bin:/usr/sbin:/sbin", 1);
  std::vector<char*> argv;
  for (std::size_t i = 2; i < arguments.size(); ++i) argv.push_back(const_cast<char*>(arguments[i].c_str()));
  argv.push_back(nullptr);
  ::execv("/bin/bash", argv.data());
  die("execv: " + errorText());
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  if (arguments.size() >= 3 && arguments[1] == "--vek-exec-as-root") execAsRoot(arguments);
  if (::getuid() != 0 || ::geteuid() != 0) {
    std::cerr << "com.vek.contain.helper must run as root (LaunchDaemon)\n";
    return 78;
  }
  ::umask(022);
  const base::Journal journal = platform::systemJournal("com.vek.contain.helper");
  const auto failed = [&journal](const std::string& problem) {
    std::cerr << "com.vek.contain.helper: " << problem << "\n";
    journal({.priority = base::LogPriority::error, .message = "not started: " + problem});
    return 1;
  };
  if (!base::blockSignals(stopSignals)) return failed("cannot block the stop signals");
  const platform::LinuxProc proc;
  const auto requirement = contain::VEKContainSigning::clientRequirement();
  if (!requirement) return failed("no requirement for the clients: " + requirement.error());
  auto service = contain::VEKContainHelperService::create(
      *requirement, contain::defaultEnvironment(journal),
      std::make_unique<contain::ContainRateLimiter>(std::string(contain::ContainPaths::state), 0,
                                                    contain::ContainRateLimiter::systemClock(),
                                                    [proc] { return proc.bootSec(); }));
  auto listener = channel::Listener::withServiceName(
      std::string(contain::VEKContainContract::machServiceName),
      {.verifier = platform::registryPeerVerifier(),
       .admitCaller = platform::ClientGroup::callerCheck(),
       .onRefused = [service](const channel::PeerIdentity& caller, const std::string& reason) {
         service->peerRefused(caller, reason);
       },
       .onShortage = [service](const std::string& problem) { service->peerRefused({}, problem); }});
  if (!listener) return failed(listener.error());
  (*listener)->setDelegate(service);
  (*listener)->resume();
  journal({.priority = base::LogPriority::info,
           .message = "started: serving " + std::string(contain::VEKContainContract::machServiceName) + ", protocol " +
                      std::to_string(contain::VEKContainContract::protocolVersion)});

  base::RunLoop loop;
  // Quarantine, then isolation: once now, so that what a previous run left in force
  // is reloaded or ended, and then every minute.
  const auto heartbeats = [service] {
    service->quarantineHeartbeat();
    service->isolationHeartbeat();
    service->flushRefusals();
  };
  heartbeats();
  const base::RepeatingTimer quarantineTimer(loop, std::chrono::seconds(60), heartbeats);
  const bool stopped = loop.run(stopSignals);
  (*listener)->invalidate();
  // Requests already queued are answered before the helper goes.
  service->drain();
  journal({.priority = stopped ? base::LogPriority::info : base::LogPriority::error,
           .message = stopped ? "stopped" : "stopped: the run loop failed"});
  return stopped ? 0 : 1;
}

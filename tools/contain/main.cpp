// vek-contain: the containment helper's command-line client, for administrators
// and scripts. It asks the helper over its channel, demanding the helper's code,
// prints the answer and exits with what it means:
//   0  done (killed, or ok)      1  refused in any way
//   2  bad arguments             3  the helper cannot be reached or refused the connection
//
//   vek-contain version
//   vek-contain close-listener IP PORT [--pid N --path P --start SEC.USEC]
//   vek-contain witness LINEAGE GEN [--retire]
//   vek-contain witness-chain LINEAGE GEN ROOT PREV
//   vek-contain isolate ALLOW MINUTES         (ALLOW: addresses separated by commas)
//   vek-contain release-host
//   vek-contain quarantine IP MAC HOURS
//   vek-contain release-quarantine IP MAC
//   vek-contain quarantine-sync               (prints the quarantine state JSON)
//   vek-contain router-text IP MAC [NAME]     (prints how to block a device elsewhere; asks no helper)
// Options for another installation: --runtime-dir DIR, --registry FILE.
//
// Without --pid, close-listener finds the process that listens on IP:PORT itself,
// with its executable path and start time, as the application would report them.
#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/number.h"
#include "channel/connection.h"
#include "contain/service/contain_contract.h"
#include "contain/service/contain_kill_service.h"
#include "platform/linux/processes/client_group.h"
#include "platform/linux/processes/linux_proc.h"
#include "platform/linux/processes/registry_peer_verifier.h"
#include "tools/contain/contain_command.h"

namespace {

using namespace vek;
using namespace vek::tools::ContainCommand;
using channel::Value;

// The one answer of one request: its values, or the channel's error.
class Answer {
 public:
  void values(std::vector<Value> v) { settle(std::move(v), {}); }
  void error(std::string description) { settle({}, std::move(description)); }
  // Waits for it; none after `limit` (the helper stuck or gone silent).
  std::optional<std::vector<Value>> wait(std::chrono::seconds limit, std::string& error) {
    std::unique_lock lock(mutex_);
    // The predicate ends the wait at once if the answer came before it began, and keeps a spurious
    // wakeup from passing as an answer.
    if (!done_.wait_for(lock, limit, [&] { return settled_; })) {
      error = "no answer from the helper";
      return std::nullopt;
    }
    error = error_;
    // An empty text is what marks success, so error() has to be given a description that is not
    // empty.
    if (!error_.empty()) return std::nullopt;
    return values_;
  }

 private:
  void settle(std::vector<Value> v, std::string e) {
    const std::lock_guard lock(mutex_);
    // The first outcome stands. An error reported after the reply, for instance while the
    // connection closes, cannot overwrite the values.
    if (settled_) return;
    values_ = std::move(v);
    error_ = std::move(e);
    settled_ = true;
    // Notified with the mutex still held, so the waiter cannot return, and its Answer go away,
    // while done_ is still in use.
    done_.notify_all();
  }
  // Guards all the fields below except done_; settled_ goes from false to true once and never
  // back.
  std::mutex mutex_;
  std::condition_variable done_;
  bool settled_ = false;
  std::vector<Value> values_;
  std::string error_;
};

// The process listening on ip:port as an IPv4 TCP listener, found in /proc.
std::optional<std::int32_t> listenerOf(const platform::LinuxProc& proc, const std::string& ip, std::int64_t port) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return std::nullopt;
  std::optional<std::int32_t> found;
  while (const dirent* entry = ::readdir(dir)) {
    const auto pid = base::number<std::int32_t>(entry->d_name);
    if (pid && proc.listens(*pid, port, ip)) {
      found = pid;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  // Started set-group-id only for the loader's secure-execution mode.
  if (!platform::ClientGroup::giveUpStartGroup()) {
    std::cerr << "vek-contain: cannot give up the group it was started with\n";
    return exitUnreachable;
  }
  const auto options = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::cerr << usage << "\n";
    return exitUsage;
  }
  auto asked = request(*options);
  if (const auto* refused = std::get_if<Refusal>(&asked)) {
    std::cerr << refused->text;
    return exitUsage;
  }
  if (const auto* print = std::get_if<Print>(&asked)) {
    std::cout << print->text;
    return exitDone;
  }
  if (const auto* find = std::get_if<FindListener>(&asked)) {
    const platform::LinuxProc proc;
    const auto listener = listenerOf(proc, find->ip, find->port);
    const auto identity = listener ? proc.identity(*listener) : std::nullopt;
    const auto livePath = listener ? proc.path(*listener) : std::nullopt;
    if (!identity || !livePath) {
      std::cerr << "vek-contain: no process listens on " << find->ip << ":" << find->port << " (IPv4 TCP)\n";
      return exitRefused;
    }
    asked = closeListener(find->ip, find->port, *listener, *livePath, static_cast<std::int64_t>(identity->startSec),
                          static_cast<std::int32_t>(identity->startUsec));
  }
  auto& message = std::get<Ask>(asked);

  if (const auto problem = platform::ClientGroup::selfProblem()) {
    std::cerr << "vek-contain: the helper serves only root and the members of its clients' group: " << *problem << "\n";
    return exitUnreachable;
  }
  auto connection = channel::Connection::withServiceName(
      std::string(contain::VEKContainContract::machServiceName),
      {.runtimeDirectory = options->runtimeDirectory.value_or(std::string(channel::defaultRuntimeDirectory)),
       .verifier = platform::registryPeerVerifier(options->registry.value_or(std::string(platform::CodeIdentityRegistry::path)))});
  connection->setRemoteObjectInterface(contain::VEKContainKillService::interface());
  connection->setCodeSigningRequirement(contain::VEKContainSigning::helperRequirement().value_or(""));
  connection->resume();
  Answer answer;
  connection->remoteObjectProxyWithErrorHandler([&answer](const channel::ChannelError& e) { answer.error(e.description); })
      .send(message.selector, std::move(message.arguments), [&answer](std::vector<Value> values) { answer.values(std::move(values)); });
  std::string error;
  const auto values = answer.wait(std::chrono::seconds(60), error);
  connection->invalidate();
  if (!values) {
    std::cerr << "vek-contain: cannot reach com.vek.contain.helper: " << error << "\n";
    return exitUnreachable;
  }
  const auto rendered = render(options->words[0], *values);
  std::cout << rendered.text;
  return rendered.exitStatus;
}

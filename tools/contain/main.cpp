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

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/number.h"
#include "channel/connection.h"
#include "contain/quarantine/quarantine_state.h"
#include "contain/service/contain_contract.h"
#include "contain/service/contain_kill_service.h"
#include "contain/terminate/contain_decision.h"
#include "platform/linux/client_group.h"
#include "platform/linux/linux_proc.h"
#include "platform/linux/registry_peer_verifier.h"

namespace {

using namespace vek;
using channel::Value;

constexpr std::string_view usage =
    "usage: vek-contain [--runtime-dir DIR] [--registry FILE] version | close-listener IP PORT [--pid N --path P "
    "--start SEC.USEC] | witness LINEAGE GEN [--retire] | witness-chain LINEAGE GEN ROOT PREV | isolate ALLOW MINUTES | "
    "release-host | quarantine IP MAC HOURS | release-quarantine IP MAC | quarantine-sync | router-text IP MAC [NAME]";

constexpr int exitDone = 0;
constexpr int exitRefused = 1;
constexpr int exitUsage = 2;
constexpr int exitUnreachable = 3;

using base::number;

struct Options {
  std::string runtimeDirectory{channel::defaultRuntimeDirectory};
  std::optional<std::string> registry;
  std::vector<std::string> words;  // the command and its operands
  std::optional<std::string> pid, path, start;
  bool retire = false;
};

std::optional<Options> parse(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const auto value = [&](std::optional<std::string>& slot) {
      if (i + 1 >= args.size() || slot) return false;
      slot = args[++i];
      return true;
    };
    if (a == "--runtime-dir") {
      std::optional<std::string> dir;
      if (!value(dir)) return std::nullopt;
      options.runtimeDirectory = *dir;
    } else if (a == "--registry") {
      if (!value(options.registry)) return std::nullopt;
    } else if (a == "--pid") {
      if (!value(options.pid)) return std::nullopt;
    } else if (a == "--path") {
      if (!value(options.path)) return std::nullopt;
    } else if (a == "--start") {
      if (!value(options.start)) return std::nullopt;
    } else if (a == "--retire") {
      options.retire = true;
    } else if (a.starts_with("--")) {
      return std::nullopt;
    } else {
      options.words.push_back(a);
    }
  }
  return options;
}

// The one answer of one request: its values, or the channel's error.
class Answer {
 public:
  void values(std::vector<Value> v) { settle(std::move(v), {}); }
  void error(std::string description) { settle({}, std::move(description)); }
  // Waits for it; none after `limit` (the helper stuck or gone silent).
  std::optional<std::vector<Value>> wait(std::chrono::seconds limit, std::string& error) {
    std::unique_lock lock(mutex_);
    if (!done_.wait_for(lock, limit, [&] { return settled_; })) {
      error = "no answer from the helper";
      return std::nullopt;
    }
    error = error_;
    if (!error_.empty()) return std::nullopt;
    return values_;
  }

 private:
  void settle(std::vector<Value> v, std::string e) {
    const std::lock_guard lock(mutex_);
    if (settled_) return;
    values_ = std::move(v);
    error_ = std::move(e);
    settled_ = true;
    done_.notify_all();
  }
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
    const auto pid = number<std::int32_t>(entry->d_name);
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
  const auto options = parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!options || options->words.empty()) {
    std::cerr << usage << "\n";
    return exitUsage;
  }
  const auto& w = options->words;
  const std::string& command = w[0];
  std::string selector;
  std::vector<Value> arguments;
  if (command == "version" && w.size() == 1) {
    selector = contain::VEKContainKillService::protocolVersion;
  } else if (command == "close-listener" && w.size() == 3) {
    const auto port = number<std::int64_t>(w[2]);
    if (!port) {
      std::cerr << "vek-contain: port " << w[2] << " is not a number\n" << usage << "\n";
      return exitUsage;
    }
    std::int32_t pid = 0;
    std::string path;
    std::int64_t startSec = 0;
    std::int32_t startUsec = 0;
    if (options->pid || options->path || options->start) {
      const auto given = options->pid ? number<std::int32_t>(*options->pid) : std::nullopt;
      const auto dot = options->start ? options->start->find('.') : std::string::npos;
      const auto sec = dot != std::string::npos ? number<std::int64_t>(options->start->substr(0, dot)) : std::nullopt;
      const auto usec = dot != std::string::npos ? number<std::int32_t>(options->start->substr(dot + 1)) : std::nullopt;
      if (!given || !options->path || !sec || !usec) {
        std::cerr << "vek-contain: --pid N, --path P and --start SEC.USEC go together\n" << usage << "\n";
        return exitUsage;
      }
      pid = *given;
      path = *options->path;
      startSec = *sec;
      startUsec = *usec;
    } else {
      const platform::LinuxProc proc;
      const auto listener = listenerOf(proc, w[1], *port);
      const auto identity = listener ? proc.identity(*listener) : std::nullopt;
      const auto livePath = listener ? proc.path(*listener) : std::nullopt;
      if (!identity || !livePath) {
        std::cerr << "vek-contain: no process listens on " << w[1] << ":" << *port << " (IPv4 TCP)\n";
        return exitRefused;
      }
      pid = *listener;
      path = *livePath;
      startSec = static_cast<std::int64_t>(identity->startSec);
      startUsec = static_cast<std::int32_t>(identity->startUsec);
    }
    selector = contain::VEKContainKillService::closeListener;
    arguments = {w[1], *port, pid, path, startSec, startUsec};
  } else if (command == "witness" && w.size() == 3) {
    const auto generation = number<std::uint64_t>(w[2]);
    if (!generation) {
      std::cerr << usage << "\n";
      return exitUsage;
    }
    selector = contain::VEKContainKillService::witnessCommit;
    arguments = {w[1], *generation, options->retire};
  } else if (command == "witness-chain" && w.size() == 5) {
    const auto generation = number<std::uint64_t>(w[2]);
    if (!generation) {
      std::cerr << usage << "\n";
      return exitUsage;
    }
    selector = contain::VEKContainKillService::witnessCommitChain;
    arguments = {w[1], *generation, w[3], w[4]};
  } else if (command == "isolate" && w.size() == 3) {
    const auto minutes = number<std::int64_t>(w[2]);
    if (!minutes) {
      std::cerr << "vek-contain: minutes " << w[2] << " is not a number\n" << usage << "\n";
      return exitUsage;
    }
    selector = contain::VEKContainKillService::isolateHost;
    arguments = {w[1], *minutes};
  } else if (command == "release-host" && w.size() == 1) {
    selector = contain::VEKContainKillService::releaseHost;
  } else if (command == "quarantine" && w.size() == 4) {
    const auto hours = number<std::int64_t>(w[3]);
    if (!hours) {
      std::cerr << "vek-contain: hours " << w[3] << " is not a number\n" << usage << "\n";
      return exitUsage;
    }
    selector = contain::VEKContainKillService::quarantine;
    arguments = {w[1], w[2], *hours};
  } else if (command == "release-quarantine" && w.size() == 3) {
    selector = contain::VEKContainKillService::releaseQuarantine;
    arguments = {w[1], w[2]};
  } else if (command == "quarantine-sync" && w.size() == 1) {
    selector = contain::VEKContainKillService::quarantineSync;
  } else if (command == "router-text" && (w.size() == 3 || w.size() == 4)) {
    std::cout << contain::VEKQuarantine::routerText(w[1], w[2], w.size() == 4 ? w[3] : "") << "\n";
    return exitDone;
  } else {
    std::cerr << usage << "\n";
    return exitUsage;
  }

  if (const auto problem = platform::ClientGroup::selfProblem()) {
    std::cerr << "vek-contain: the helper serves only root and the members of its clients' group: " << *problem << "\n";
    return exitUnreachable;
  }
  auto connection = channel::Connection::withServiceName(
      std::string(contain::VEKContainContract::machServiceName),
      {.runtimeDirectory = options->runtimeDirectory,
       .verifier = platform::registryPeerVerifier(options->registry.value_or(std::string(platform::CodeIdentityRegistry::path)))});
  connection->setRemoteObjectInterface(contain::VEKContainKillService::interface());
  connection->setCodeSigningRequirement(contain::VEKContainSigning::helperRequirement().value_or(""));
  connection->resume();
  Answer answer;
  connection->remoteObjectProxyWithErrorHandler([&answer](const channel::ChannelError& e) { answer.error(e.description); })
      .send(selector, std::move(arguments), [&answer](std::vector<Value> values) { answer.values(std::move(values)); });
  std::string error;
  const auto values = answer.wait(std::chrono::seconds(60), error);
  connection->invalidate();
  if (!values) {
    std::cerr << "vek-contain: cannot reach com.vek.contain.helper: " << error << "\n";
    return exitUnreachable;
  }
  if (command == "version") {
    std::cout << std::get<std::int64_t>((*values)[0]) << "\n";
    return exitDone;
  }
  if (command == "quarantine-sync") {
    std::cout << std::get<std::string>((*values)[0]) << "\n";
    return exitDone;
  }
  if (command == "close-listener") {
    const auto result = contain::VEKContainResults::fromRaw(std::get<std::int64_t>((*values)[0]));
    const std::string label = result ? std::string(contain::VEKContainResults::label(*result)) : "unknown";
    std::cout << label << ": " << std::get<std::string>((*values)[1]) << "\n";
    return result == contain::VEKContainResult::killed ? exitDone : exitRefused;
  }
  const bool ok = std::get<bool>((*values)[0]);
  std::cout << (ok ? "ok" : "failed") << ": " << std::get<std::string>((*values)[1]) << "\n";
  return ok ? exitDone : exitRefused;
}

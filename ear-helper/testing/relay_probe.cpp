// vek-ear-relay-probe: a client of the capture relay helper for the helper's
// system tests and benchmark, run as its own process as the companion
// application would be. It connects to the helper demanding the helper's code,
// exports a sink and follows commands on standard input, one a line:
//   start | stop | counters | version
// and answers each on standard output with one line:
//   start ok | start refused <message> | stop ok | counters <received> <dropped> |
//   version <n> | error <channel error>
// As things happen it also prints:
//   buffer <index> <bytes> <records> [<decoded>]   a delivered buffer
//   ended <reason> | interrupted | invalidated
// At the end of its input it leaves, printing
//   summary <buffers> <records> <cpu seconds>
//
// Usage: vek-ear-relay-probe RUNTIME_DIR REGISTRY [--save DIR] [--decode]
// REGISTRY is the code-identity registry the helper's code is checked against;
// --save writes every buffer to DIR/<index>.bin; --decode decodes every frame.
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/temp_folder.h"
#include "channel/connection.h"
#include "platform/linux/processes/testing/registry_verifier.h"
#include "ear/capture/bpf_record.h"
#include "ear/client/relay_frame_pump.h"
#include "ear/relay/relay_contract.h"
#include "ear/relay/relay_interfaces.h"

namespace {

using namespace vek;
using channel::Value;

class Probe {
 public:
  Probe(std::string saveDirectory, bool decode) : saveDirectory_(std::move(saveDirectory)), decode_(decode) {}

  void say(const std::string& line) {
    const std::lock_guard guard(mutex_);
    std::cout << line << std::endl;
  }

  void deliver(const channel::Bytes& buffer) {
    const std::lock_guard guard(mutex_);
    const std::size_t index = buffers_++;
    std::size_t records = 0;
    (void)ear::BPFRecordWalker::visit(buffer, std::nullopt, [&](const ear::BPFRecordView&) { ++records; });
    records_ += records;
    std::ostringstream line;
    line << "buffer " << index << ' ' << buffer.size() << ' ' << records;
    if (decode_) line << ' ' << pump_.ingest(buffer).size();
    if (!saveDirectory_.empty()) {
      std::ofstream(saveDirectory_ + "/" + std::to_string(index) + ".bin", std::ios::binary)
          .write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    }
    std::cout << line.str() << std::endl;
  }

  void summary() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    const std::lock_guard guard(mutex_);
    std::cout << "summary " << buffers_ << " " << records_ << " " << cpu << std::endl;
  }

 private:
  std::mutex mutex_;
  const std::string saveDirectory_;
  const bool decode_;
  std::size_t buffers_ = 0;
  std::size_t records_ = 0;
  ear::RelayFramePump pump_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) {
    std::cerr << "usage: vek-ear-relay-probe RUNTIME_DIR REGISTRY [--save DIR] [--decode]\n";
    return 2;
  }
  std::string saveDirectory;
  bool decode = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--save" && i + 1 < args.size()) {
      saveDirectory = args[++i];
    } else if (args[i] == "--decode") {
      decode = true;
    } else {
      std::cerr << "vek-ear-relay-probe: unknown argument " << args[i] << "\n";
      return 2;
    }
  }
  const auto registry = base::testing::fileText(args[1]);
  if (!registry) {
    std::cerr << "vek-ear-relay-probe: cannot read " << args[1] << "\n";
    return 2;
  }

  auto probe = std::make_shared<Probe>(saveDirectory, decode);
  const ear::VEKEarSigningIdentity identity;
  auto connection = channel::Connection::withServiceName(
      std::string(ear::VEKEarHelperContract::machServiceName),
      {.runtimeDirectory = args[0], .verifier = vek::platform::testing::registryVerifier(*registry)});
  connection->setCodeSigningRequirement(identity.helperRequirement().value_or(""));
  connection->setRemoteObjectInterface(ear::VEKEarRelayService::interface());
  connection->setExportedInterface(ear::VEKEarRelaySink::interface());
  connection->setExportedObject(std::make_shared<channel::ExportedHandlers>(
      std::map<std::string, channel::ExportedHandlers::Handler, std::less<>>{
          {std::string(ear::VEKEarRelaySink::deliver),
           [probe](std::vector<Value> arguments, channel::Reply) { probe->deliver(std::get<channel::Bytes>(arguments[0])); }},
          {std::string(ear::VEKEarRelaySink::relayEnded),
           [probe](std::vector<Value> arguments, channel::Reply) {
             probe->say("ended " + std::get<std::string>(arguments[0]));
           }},
      }));
  connection->setInterruptionHandler([probe] { probe->say("interrupted"); });
  connection->setInvalidationHandler([probe] { probe->say("invalidated"); });
  connection->resume();

  const auto proxy = connection->remoteObjectProxyWithErrorHandler(
      [probe](const channel::ChannelError& error) { probe->say("error " + error.description); });
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "start") {
      proxy.send(std::string(ear::VEKEarRelayService::startRelay), {}, [probe](std::vector<Value> values) {
        if (std::get<bool>(values[0])) {
          probe->say("start ok");
        } else {
          probe->say("start refused " + channel::optionalText(values[1]).value_or(""));
        }
      });
    } else if (command == "stop") {
      proxy.send(std::string(ear::VEKEarRelayService::stopRelay), {}, [probe](std::vector<Value>) { probe->say("stop ok"); });
    } else if (command == "counters") {
      proxy.send(std::string(ear::VEKEarRelayService::relayCounters), {}, [probe](std::vector<Value> values) {
        std::ostringstream line;
        line << "counters " << std::get<std::uint32_t>(values[0]) << ' ' << std::get<std::uint32_t>(values[1]);
        probe->say(line.str());
      });
    } else if (command == "version") {
      proxy.send(std::string(ear::VEKEarRelayService::protocolVersion), {}, [probe](std::vector<Value> values) {
        probe->say("version " + std::to_string(std::get<std::int64_t>(values[0])));
      });
    } else {
      probe->say("error unknown command " + command);
    }
  }
  connection->invalidate();
  probe->summary();
  return 0;
}

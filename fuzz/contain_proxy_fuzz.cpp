// The containment helper's side of the wire: any frame body that decodes to a
// request the helper's interface accepts reaches the connection proxy, with a
// caller's connection, and the service behind it (with an environment that
// touches nothing), and every such request is answered exactly once, with values
// of the method's reply types. fuzz/seeds/contain_proxy_fuzz holds one request of
// each of the nine messages.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "channel/wire.h"
#include "contain/service/connection_proxy.h"
#include "contain/service/contain_contract.h"
#include "contain/service/contain_helper_service.h"
#include "contain/service/contain_kill_service.h"

namespace {

using namespace vek;

// Every effect answered and nothing kept: each run starts from the same empty
// state files, so that an input does the same wherever it comes in a run.
contain::Environment quietEnvironment() {
  const auto noFile = [] { return contain::StateFileBytes(base::Unexpected(ENOENT)); };
  return {
      .loadPolicy = [] { return contain::ContainPolicy::Load::armedWith({.armed = true, .allowedPorts = {22}, .maxPer10Min = 3, .maxPerDay = 10}); },
      .localIPs = [] { return std::set<std::string>{"10.0.0.1"}; },
      .identity = [](std::int32_t pid) -> std::optional<contain::ContainProcIdentity> {
        return contain::ContainProcIdentity{.pid = pid, .uid = 501, .ruid = 501, .svuid = 501, .startSec = 1, .startUsec = 0, .flags = 0, .comm = "x"};
      },
      .path = [](std::int32_t) { return std::optional<std::string>("/opt/x"); },
      .argv = [](std::int32_t) { return std::optional<std::vector<std::string>>(std::vector<std::string>{"/opt/x"}); },
      .listens = [](std::int32_t, std::int64_t, const std::string&) { return true; },
      .signing = [](std::int32_t) { return std::optional<contain::ContainSigningFacts>(contain::ContainSigningFacts{}); },
      .homeDirectory = [](std::uint32_t) { return std::optional<std::string>("/home/x"); },
      .audit = [](const std::string&) { return true; },
      .pin = [](std::int32_t pid) { return std::optional<contain::ProcessPin>(contain::ProcessPin{pid, {}}); },
      .sendTerm = [](const contain::ProcessPin&) { return 0; },
      .selfPID = 1,
      .readWitness = noFile,
      .writeWitness = [](const std::vector<std::uint8_t>&) { return true; },
      .readQuarantine = noFile,
      .writeQuarantine = [](const std::vector<std::uint8_t>&) { return true; },
      .arp = [] { return contain::NeighbourTable{}; },
      .gateways = [] { return std::set<std::string>{"10.0.0.254"}; },
      .localMACs = [] { return std::set<std::string>{"02:00:00:00:00:01"}; },
      .pfctl = [](const std::vector<std::string>&, const std::optional<std::string>&) {
        return std::pair<std::int32_t, std::string>(0, "pf enabled\nToken : 7\n");
      },
      .now = [] { return std::chrono::system_clock::time_point(); },
      .readIsolation = noFile,
      .writeIsolation = [](const std::optional<std::vector<std::uint8_t>>&) { return true; },
      .keepAside = [](const std::string&) { return std::optional<contain::KeptAside>(); },
  };
}

struct Fixture {
  std::shared_ptr<contain::VEKContainHelperService> service = contain::VEKContainHelperService::create(
      "anchor apple generic", quietEnvironment(),
      // A state file nobody can write: the limiter latches in memory, which keeps
      // every run alike.
      std::make_unique<contain::ContainRateLimiter>("/nonexistent/vek-fuzz/contain.state", 0,
                                                    [] { return std::chrono::system_clock::time_point(); }, [] { return 1; }));
  channel::Interface interface = contain::VEKContainKillService::interface();
  // The caller's end as the proxy sees it, so that every message reaches the
  // service and its checks of the arguments. Never resumed, it reaches no one.
  std::shared_ptr<channel::Connection> connection = channel::Connection::withServiceName(
      std::string(contain::VEKContainContract::machServiceName), {.runtimeDirectory = "/nonexistent/vek-fuzz"});
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  auto message = channel::decodeBody(std::span(data, size));
  if (!message) return 0;
  auto* request = std::get_if<channel::RequestMessage>(&*message);
  if (request == nullptr) return 0;
  const channel::Method* method = fixture.interface.method(request->selector);
  // The connection refuses anything else before the proxy sees it.
  if (method == nullptr || !method->isRequest() || !channel::conforms(request->arguments, method->arguments)) return 0;

  contain::ConnectionProxy proxy(fixture.service, fixture.connection);
  int answers = 0;
  proxy.dispatch({.selector = request->selector, .arguments = request->arguments}, [&](std::vector<channel::Value> values) {
    ++answers;
    if (!channel::conforms(values, *method->reply)) std::abort();
  });
  fixture.service->drain();
  if (answers != 1) std::abort();
  return 0;
}

// vek-channel-peer: the other process of the channel's cross-process tests. Each
// mode plays one part: a service, a well-behaved or foreign client, a client that
// executes another program on its open connection, one that leaves its connection
// to an orphaned child, and a bystander that just runs.
//
//   serve DIR NAME [REGISTRY]       echo service at DIR/NAME.sock, or on the socket
//                                   the service manager hands over; "ready" on stdout.
//                                   With REGISTRY (a code-identity registry file), only
//                                   callers it lists as the companion app are served
//   call DIR NAME TEXT              echo request through a Connection; prints the reply
//   raw-call DIR NAME TEXT          echo request over a bare socket; prints the reply,
//                                   or "not greeted" when the service closed instead
//   raw-call-fd FD TEXT             the same on an inherited socket
//   hang-call DIR NAME              a request that is never answered, then waits
//   exec-swap DIR NAME PROGRAM      raw-call "before", then executes PROGRAM raw-call-fd FD "after"
//   leave-child DIR NAME            connects, forks a child that keeps the socket and
//                                   sends "orphan" on it, prints the child's pid, exits
//   child-call DIR NAME             raw-call "parent", then forks a child that sends
//                                   "child" on the same socket while this process waits
//                                   for it; the child's status is its own
//   early DIR NAME PROGRAM          connects, sends an echo request at once, then
//                                   executes PROGRAM wait-fd FD on the connection
//   wait-fd FD                      prints the reply of any echo that arrives on FD
//   forge DIR NAME PROGRAM          connects, starts PROGRAM wait-fd FD in a child, and
//                                   writes an echo request whose credentials name the
//                                   child (root in its own user namespace may); the
//                                   child's status is its own
//   flood DIR NAME COUNT MODE       opens COUNT connections and holds them until its
//                                   input ends; MODE silent (sends nothing), idle
//                                   (waits for each greeting), header (then announces
//                                   a 4 MiB frame and sends no more of it); prints
//                                   "opened N greeted G"
//   echo-loop DIR NAME              one Connection; for every line of input an echo,
//                                   printing "ok MICROSECONDS" or "error TEXT"
//   sleep                           waits until killed
//
// Exit status of the calls: 0 answered, 3 connection closed without an answer,
// 4 could not connect, 2 bad arguments.
#include <signal.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/run_loop.h"
#include "base/testing/temp_folder.h"
#include "channel/connection.h"
#include "channel/listener.h"
#include "channel/testing/echo_service.h"
#include "channel/testing/fake_verifier.h"
#include "channel/testing/raw_client.h"
#include "platform/linux/processes/testing/registry_verifier.h"

#if defined(__SANITIZE_ADDRESS__)
// Started set-group-id, as a hardened client is installed, the program may not be
// looked at through ptrace, which the leak checker needs at exit, nor read its
// environment early enough for options there to count: it checks no leaks then.
extern "C" const char* __asan_default_options() { return ::getauxval(AT_SECURE) != 0 ? "detect_leaks=0" : ""; }
#endif

namespace {

using namespace vek::channel;
using namespace vek::channel::testing;
using namespace vek::platform::testing;
using vek::base::UniqueFd;

constexpr int answered = 0;
constexpr int badArguments = 2;
constexpr int closedUnanswered = 3;
constexpr int unreachable = 4;

int serve(const std::string& directory, const std::string& name, const std::optional<std::string>& registry) {
  const std::array<int, 2> stopSignals = {SIGTERM, SIGINT};
  if (!vek::base::blockSignals(stopSignals)) return 1;
  std::shared_ptr<PeerVerifier> verifier = std::make_shared<FakeVerifier>();
  std::optional<std::string> requirement;
  if (registry) {
    auto text = vek::base::testing::fileText(*registry);
    if (!text) {
      std::fprintf(stderr, "cannot read %s\n", registry->c_str());
      return 1;
    }
    verifier = registryVerifier(std::move(*text));
    requirement = registeredRequirement();
  }
  auto listener = Listener::withServiceName(name, ListenerOptions{.runtimeDirectory = directory, .verifier = verifier});
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().c_str());
    return 1;
  }
  struct Delegate final : ListenerDelegate {
    std::shared_ptr<EchoService> service;
    std::optional<std::string> requirement;
    bool shouldAcceptNewConnection(Listener&, const std::shared_ptr<Connection>& connection) override {
      if (requirement) connection->setCodeSigningRequirement(*requirement);
      connection->setExportedInterface(echoInterface());
      connection->setExportedObject(service);
      connection->resume();
      return true;
    }
  };
  auto delegate = std::make_shared<Delegate>();
  delegate->service = std::make_shared<EchoService>((*listener)->activated());
  delegate->requirement = requirement;
  (*listener)->setDelegate(delegate);
  (*listener)->resume();
  std::printf("ready\n");
  std::fflush(stdout);
  vek::base::RunLoop loop;
  return loop.run(stopSignals) ? 0 : 1;
}

int call(const std::string& directory, const std::string& name, const std::string& text) {
  auto connection = Connection::withServiceName(name, ConnectionOptions{.runtimeDirectory = directory,
                                                                        .verifier = std::make_shared<FakeVerifier>()});
  if (!connection) return badArguments;
  connection->setRemoteObjectInterface(echoInterface());
  connection->resume();
  std::promise<int> outcome;
  connection->remoteObjectProxyWithErrorHandler([&](const ChannelError& error) {
    std::printf("error %s\n", error.description.c_str());
    outcome.set_value(error.code == ChannelErrorCode::unreachable ? unreachable : closedUnanswered);
  }).send(std::string(echoSelector), {text}, [&](std::vector<Value> values) {
    std::printf("%s\n", std::get<std::string>(values.at(0)).c_str());
    outcome.set_value(answered);
  });
  const int status = outcome.get_future().get();
  connection->invalidate();
  return status;
}

int rawCallOn(int fd, const std::string& text) {
  if (!sendMessage(fd, RequestMessage{.id = 1, .selector = std::string(echoSelector), .arguments = {text}})) {
    return closedUnanswered;
  }
  const auto message = readMessage(fd);
  const auto* reply = message ? std::get_if<ReplyMessage>(&*message) : nullptr;
  if (reply == nullptr) return closedUnanswered;
  std::printf("%s\n", std::get<std::string>(reply->values.at(0)).c_str());
  std::fflush(stdout);
  return answered;
}

int rawCall(const std::string& directory, const std::string& name, const std::string& text) {
  const UniqueFd fd = connectRaw(socketPath(directory, name));
  if (!fd) return unreachable;
  if (!awaitGreeting(fd.get())) {
    std::printf("not greeted\n");
    return closedUnanswered;
  }
  return rawCallOn(fd.get(), text);
}

int hangCall(const std::string& directory, const std::string& name) {
  const UniqueFd fd = connectGreeted(socketPath(directory, name));
  if (!fd) return closedUnanswered;
  if (!sendMessage(fd.get(), RequestMessage{.id = 1, .selector = std::string(hangSelector)})) return closedUnanswered;
  std::printf("waiting\n");
  std::fflush(stdout);
  (void)readMessage(fd.get());
  return closedUnanswered;
}

int execSwap(const std::string& directory, const std::string& name, const std::string& program) {
  // Inheritable: the program executed next keeps the connection.
  UniqueFd fd = connectRaw(socketPath(directory, name), /*closeOnExec=*/false);
  if (!fd) return unreachable;
  if (!awaitGreeting(fd.get())) return closedUnanswered;
  if (const int status = rawCallOn(fd.get(), "before"); status != answered) return status;
  const std::string number = std::to_string(fd.release());
  ::execl(program.c_str(), program.c_str(), "raw-call-fd", number.c_str(), "after", nullptr);
  return 1;
}

int leaveChild(const std::string& directory, const std::string& name) {
  const UniqueFd fd = connectRaw(socketPath(directory, name));
  if (!fd) return unreachable;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) _exit(awaitGreeting(fd.get()) ? rawCallOn(fd.get(), "orphan") : closedUnanswered);
  std::printf("%d\n", static_cast<int>(child));
  std::fflush(stdout);
  return 0;
}

int childCall(const std::string& directory, const std::string& name) {
  const UniqueFd fd = connectRaw(socketPath(directory, name));
  if (!fd) return unreachable;
  if (!awaitGreeting(fd.get())) return closedUnanswered;
  if (const int status = rawCallOn(fd.get(), "parent"); status != answered) return status;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) _exit(rawCallOn(fd.get(), "child"));
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 1;
  return WEXITSTATUS(status);
}

int waitFd(int fd) {
  while (true) {
    const auto message = readMessage(fd);
    if (!message) return closedUnanswered;
    if (const auto* reply = std::get_if<ReplyMessage>(&*message)) {
      std::printf("%s\n", std::get<std::string>(reply->values.at(0)).c_str());
      std::fflush(stdout);
      return answered;
    }
  }
}

int early(const std::string& directory, const std::string& name, const std::string& program) {
  UniqueFd fd = connectRaw(socketPath(directory, name), /*closeOnExec=*/false);
  if (!fd) return unreachable;
  // Written by this program, before the service could look at it.
  (void)sendMessage(fd.get(), RequestMessage{.id = 1, .selector = std::string(echoSelector), .arguments = {std::string("early")}});
  const std::string number = std::to_string(fd.release());
  ::execl(program.c_str(), program.c_str(), "wait-fd", number.c_str(), nullptr);
  return 1;
}

int forge(const std::string& directory, const std::string& name, const std::string& program) {
  UniqueFd fd = connectRaw(socketPath(directory, name), /*closeOnExec=*/false);
  if (!fd) return unreachable;
  const std::string number = std::to_string(fd.get());
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::execl(program.c_str(), program.c_str(), "wait-fd", number.c_str(), nullptr);
    _exit(1);
  }
  const auto exe = "/proc/" + std::to_string(child) + "/exe";
  std::error_code ignored;
  for (int i = 0; i < 2000 && std::filesystem::read_symlink(exe, ignored) != program; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto bytes = frameOf(RequestMessage{.id = 1, .selector = std::string(echoSelector), .arguments = {std::string("forged")}});
  const ucred claimed{.pid = child, .uid = ::getuid(), .gid = ::getgid()};
  std::array<std::uint8_t, sizeof claimed> data{};
  std::memcpy(data.data(), &claimed, sizeof claimed);
  if (!sendWithControl(fd.get(), bytes, SCM_CREDENTIALS, data)) std::fprintf(stderr, "forge: %s\n", std::strerror(errno));
  fd.reset();
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 1;
  return WEXITSTATUS(status);
}

int flood(const std::string& directory, const std::string& name, int count, const std::string& mode) {
  std::vector<UniqueFd> held;
  int greeted = 0;
  const std::array<std::uint8_t, 4> announced = {0x00, 0x40, 0x00, 0x00};  // 4 MiB follows, never
  for (int i = 0; i < count; ++i) {
    UniqueFd fd = connectRaw(socketPath(directory, name));
    if (!fd) continue;
    if (mode != "silent" && awaitGreeting(fd.get())) {
      ++greeted;
      if (mode == "header") (void)sendAll(fd.get(), announced);
    }
    held.push_back(std::move(fd));
  }
  std::printf("opened %zu greeted %d\n", held.size(), greeted);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

int echoLoop(const std::string& directory, const std::string& name) {
  auto connection = Connection::withServiceName(name, ConnectionOptions{.runtimeDirectory = directory,
                                                                        .verifier = std::make_shared<FakeVerifier>()});
  if (!connection) return badArguments;
  connection->setRemoteObjectInterface(echoInterface());
  connection->resume();
  std::string line;
  while (std::getline(std::cin, line)) {
    std::promise<std::string> outcome;
    const auto start = std::chrono::steady_clock::now();
    connection->remoteObjectProxyWithErrorHandler([&](const ChannelError& error) {
      outcome.set_value("error " + error.description);
    }).send(std::string(echoSelector), {line}, [&](std::vector<Value>) {
      const auto took = std::chrono::steady_clock::now() - start;
      outcome.set_value("ok " + std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    });
    std::printf("%s\n", outcome.get_future().get().c_str());
    std::fflush(stdout);
  }
  connection->invalidate();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string mode = args.empty() ? std::string() : args[0];
  if (mode == "serve" && (args.size() == 3 || args.size() == 4)) {
    return serve(args[1], args[2], args.size() == 4 ? std::optional(args[3]) : std::nullopt);
  }
  if (mode == "call" && args.size() == 4) return call(args[1], args[2], args[3]);
  if (mode == "raw-call" && args.size() == 4) return rawCall(args[1], args[2], args[3]);
  if (mode == "raw-call-fd" && args.size() == 3) return rawCallOn(std::atoi(args[1].c_str()), args[2]);
  if (mode == "hang-call" && args.size() == 3) return hangCall(args[1], args[2]);
  if (mode == "exec-swap" && args.size() == 4) return execSwap(args[1], args[2], args[3]);
  if (mode == "leave-child" && args.size() == 3) return leaveChild(args[1], args[2]);
  if (mode == "child-call" && args.size() == 3) return childCall(args[1], args[2]);
  if (mode == "early" && args.size() == 4) return early(args[1], args[2], args[3]);
  if (mode == "wait-fd" && args.size() == 2) return waitFd(std::atoi(args[1].c_str()));
  if (mode == "forge" && args.size() == 4) return forge(args[1], args[2], args[3]);
  if (mode == "flood" && args.size() == 5) return flood(args[1], args[2], std::atoi(args[3].c_str()), args[4]);
  if (mode == "echo-loop" && args.size() == 3) return echoLoop(args[1], args[2]);
  if (mode == "sleep" && args.size() == 1) {
    while (true) ::pause();
  }
  std::fprintf(stderr, "usage: see the header of channel_peer.cpp\n");
  return badArguments;
}

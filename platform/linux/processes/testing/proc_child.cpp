// A small program for the process-facts tests to run as a real child: it takes on
// the shape a test asks for (a name, user ids, listening sockets, a new network
// namespace, another executable), says so on standard output, and then waits until
// its standard input is closed.
//
//   proc_child wait [anything...]          "ready"
//   proc_child name NAME                   sets its command name; "ready"
//   proc_child uids REAL EFFECTIVE SAVED   setresuid; "ready"
//   proc_child listen SOCKET...            "ports P..." for each SOCKET, in order
//   proc_child netns SOCKET...             the same in a new network namespace
//   proc_child exec PATH ARG...            "ready", then on one input line execv
// SOCKET is KIND:ADDRESS on port 0, KIND one of tcp4 (listening), tcp6 (listening,
// taking IPv4 too), tcp6only (listening, IPV6_V6ONLY), bound4 (bound, not
// listening), udp4. Whatever the kernel refuses: "refused <what>", exit status 3.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void say(const std::string& text) {
  const std::string line = text + "\n";
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

[[noreturn]] void refuse(const std::string& what) {
  say("refused " + what);
  std::exit(3);
}

// Reads standard input up to a line feed (`line`) or its end.
void waitForInput(bool line) {
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) == 1) {
    if (line && c == '\n') return;
  }
}

int openSocket(const std::string& wanted) {
  const auto colon = wanted.find(':');
  if (colon == std::string::npos) refuse("socket kind " + wanted);
  const std::string kind = wanted.substr(0, colon);
  const std::string address = wanted.substr(colon + 1);
  const bool ipv6 = kind.starts_with("tcp6");
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, kind == "udp4" ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (fd < 0) refuse("socket " + wanted);
  const int v6only = kind == "tcp6only" ? 1 : 0;
  if (ipv6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) refuse("v6only " + wanted);
  int bound = -1;
  if (ipv6) {
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, address.c_str(), &local.sin6_addr) != 1) refuse("address " + wanted);
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
  } else {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) refuse("address " + wanted);
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
  }
  if (bound != 0) refuse("bind " + wanted);
  if ((kind == "tcp4" || ipv6) && ::listen(fd, 4) != 0) refuse("listen " + wanted);
  return fd;
}

int port(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) refuse("getsockname");
  sockaddr_in6 v6{};
  sockaddr_in v4{};
  if (local.ss_family == AF_INET6) {
    std::memcpy(&v6, &local, sizeof v6);
    return ntohs(v6.sin6_port);
  }
  std::memcpy(&v4, &local, sizeof v4);
  return ntohs(v4.sin_port);
}

void listenAll(const std::vector<std::string>& sockets) {
  std::string line = "ports";
  for (const auto& wanted : sockets) {
    line += ' ';
    line += std::to_string(port(openSocket(wanted)));
  }
  say(line);
  waitForInput(false);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) refuse("no mode");
  const std::string& mode = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (mode == "wait") {
    say("ready");
    waitForInput(false);
  } else if (mode == "name" && rest.size() == 1) {
    if (::prctl(PR_SET_NAME, rest[0].c_str()) != 0) refuse("prctl");
    say("ready");
    waitForInput(false);
  } else if (mode == "uids" && rest.size() == 3) {
    const auto id = [](const std::string& text) { return static_cast<uid_t>(std::stoul(text)); };
    if (::setresuid(id(rest[0]), id(rest[1]), id(rest[2])) != 0) refuse("setresuid");
    say("ready");
    waitForInput(false);
  } else if (mode == "listen") {
    listenAll(rest);
  } else if (mode == "netns") {
    if (::unshare(CLONE_NEWNET) != 0) refuse("unshare");
    listenAll(rest);
  } else if (mode == "exec" && !rest.empty()) {
    say("ready");
    waitForInput(true);
    std::vector<char*> next;
    for (std::size_t i = 1; i < rest.size(); ++i) next.push_back(const_cast<char*>(rest[i].c_str()));
    next.push_back(nullptr);
    ::execv(rest[0].c_str(), next.data());
    refuse("execv");
  } else {
    refuse("mode " + mode);
  }
  return 0;
}

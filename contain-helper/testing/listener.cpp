// vek-test-listener: a process that listens on one IPv4 TCP address and port,
// for the containment helper's system tests to ask it to be terminated. Prints
// "listening" once it listens and "terminated" when SIGTERM arrives, then exits 0.
//
// Usage: vek-test-listener IP PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vek-test-listener IP PORT\n");
    return 2;
  }
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (fd < 0 || ::inet_pton(AF_INET, argv[1], &address.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    std::perror("vek-test-listener");
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&term, &signal);
  std::printf("terminated\n");
  return 0;
}

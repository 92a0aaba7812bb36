#include "platform/linux/service_manager/systemd_journal.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

namespace vek::platform {
namespace {

// The fields of one datagram of journald's native protocol: "NAME=value\n", or
// for a value with a line feed "NAME\n", its length as 64 bits little-endian, the
// value and "\n".
std::map<std::string, std::string> nativeFields(const std::string& datagram) {
  std::map<std::string, std::string> fields;
  std::size_t at = 0;
  while (at < datagram.size()) {
    const std::size_t end = datagram.find('\n', at);
    if (end == std::string::npos) break;
    const std::string head = datagram.substr(at, end - at);
    const std::size_t equals = head.find('=');
    if (equals != std::string::npos) {
      fields[head.substr(0, equals)] = head.substr(equals + 1);
      at = end + 1;
      continue;
    }
    std::uint64_t size = 0;
    if (end + 1 + 8 > datagram.size()) break;
    std::memcpy(&size, datagram.data() + end + 1, 8);
    fields[head] = datagram.substr(end + 9, size);
    at = end + 9 + size + 1;
  }
  return fields;
}

// What an entry sent where journald listens arrives as: a child process in a mount
// namespace of its own listens at journald's socket itself, so the machine's
// journal never sees the test.
std::string sentDatagram(const base::JournalEntry& entry) {
  int pipe[2];
  if (::pipe(pipe) != 0) return "";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe[0]);
    const char* socketPath = "/run/systemd/journal/socket";
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0 || ::mkdir("/run/systemd", 0755) != 0 ||
        ::mkdir("/run/systemd/journal", 0755) != 0) {
      ::_exit(2);
    }
    const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    systemJournal("vek-journal-test")(entry);
    std::string datagram(65536, '\0');
    const ssize_t got = ::recv(listener, datagram.data(), datagram.size(), MSG_DONTWAIT);
    if (got <= 0) ::_exit(4);
    if (::write(pipe[1], datagram.data(), static_cast<std::size_t>(got)) != got) ::_exit(5);
    ::_exit(0);
  }
  ::close(pipe[1]);
  std::string received;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(pipe[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(got));
  ::close(pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return received;
}

TEST(SystemJournal, EachFieldArrivesWholeWithPriorityAndIdentifier) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a mount namespace for journald's socket";
  const auto fields = nativeFields(sentDatagram({.priority = base::LogPriority::warning,
                                                 .message = "caller 42 refused: not registered",
                                                 .fields = {{"VEK_EVENT", "reject-connection"},
                                                            {"VEK_DETAIL", "line one\nline two"}}}));
  EXPECT_EQ(fields.at("MESSAGE"), "caller 42 refused: not registered");
  EXPECT_EQ(fields.at("PRIORITY"), "4");
  EXPECT_EQ(fields.at("SYSLOG_IDENTIFIER"), "vek-journal-test");
  EXPECT_EQ(fields.at("VEK_EVENT"), "reject-connection");
  EXPECT_EQ(fields.at("VEK_DETAIL"), "line one\nline two");
}

}  // namespace
}  // namespace vek::platform

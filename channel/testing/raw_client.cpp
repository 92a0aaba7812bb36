/*
 * Implements a blocking client on a Unix stream socket. connectGreeted() connects and consumes the
 * greeting, after which the caller exchanges frames through sendMessage() and readMessage(), or
 * sends arbitrary bytes with sendAll() and sendWithControl(). The send and read loops cope with
 * partial transfers and with calls interrupted by signals.
 */
#include "channel/testing/raw_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace vek::channel::testing {

base::UniqueFd connectRaw(const std::filesystem::path& socketFile, bool closeOnExec) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | (closeOnExec ? SOCK_CLOEXEC : 0), 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& path = socketFile.native();
  // The path needs room for its terminating zero: with Linux's 108-byte sun_path, 107 bytes fit
  // and 108 are refused. This check also bounds the memcpy below.
  if (!fd || path.size() >= sizeof address.sun_path) return {};
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

bool sendAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Drops what the kernel accepted: if send takes 4 of 10 bytes, the next round offers the
    // remaining 6. An empty span is a success without any call.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

std::vector<std::uint8_t> frameOf(const Message& message) {
  // A message that encodeFrame refuses becomes an empty vector.
  const auto frame = encodeFrame(message);
  return frame ? frame->flatten() : std::vector<std::uint8_t>{};
}

bool sendMessage(int fd, const Message& message) { return sendAll(fd, frameOf(message)); }

bool sendWithControl(int fd, std::span<const std::uint8_t> bytes, int type, std::span<const std::uint8_t> data) {
  iovec piece{.iov_base = const_cast<std::uint8_t*>(bytes.data()), .iov_len = bytes.size()};
  // CMSG_SPACE includes the trailing padding and sizes the buffer, whereas CMSG_LEN below leaves
  // it out. For one 4-byte descriptor on 64-bit Linux these are 24 and 20.
  std::vector<std::uint8_t> control(CMSG_SPACE(data.size()));
  msghdr header{};
  header.msg_iov = &piece;
  header.msg_iovlen = 1;
  header.msg_control = control.data();
  header.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&header);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(data.size());
  std::memcpy(CMSG_DATA(c), data.data(), data.size());
  return ::sendmsg(fd, &header, MSG_NOSIGNAL) > 0;
}

namespace {

// Returns false if the stream ends or fails before the span is full; bytes already read are
// consumed by then.
bool readExactly(int fd, std::span<std::uint8_t> into) {
  while (!into.empty()) {
    const ssize_t n = ::read(fd, into.data(), into.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into = into.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<Message> readMessage(int fd) {
  std::array<std::uint8_t, WireLimits::headerLength> header{};
  if (!readExactly(fd, header)) return std::nullopt;
  // The header has a fixed size and determines how many body bytes follow, so a header that
  // bodyLength refuses ends the call before a body is allocated or read.
  const auto length = bodyLength(header);
  if (!length) return std::nullopt;
  std::vector<std::uint8_t> body(*length);
  if (!readExactly(fd, body)) return std::nullopt;
  auto message = decodeBody(body);
  if (!message) return std::nullopt;
  return std::move(*message);
}

bool awaitGreeting(int fd) {
  // This takes the first frame off the stream whatever it is, so a different message arriving
  // first is lost as well as giving false.
  const auto first = readMessage(fd);
  return first && std::holds_alternative<GreetingMessage>(*first);
}

base::UniqueFd connectGreeted(const std::filesystem::path& socketFile, bool closeOnExec) {
  base::UniqueFd fd = connectRaw(socketFile, closeOnExec);
  if (!fd || !awaitGreeting(fd.get())) return {};
  return fd;
}

bool waitForClose(int fd) {
  std::array<std::uint8_t, 4096> sink{};
  while (true) {
    const ssize_t n = ::read(fd, sink.data(), sink.size());
    if (n < 0 && errno == EINTR) continue;
    // A read error such as a connection reset counts as closed too. The function has no false
    // result; it keeps blocking while the peer stays connected and silent.
    if (n <= 0) return true;
  }
}

}  // namespace vek::channel::testing

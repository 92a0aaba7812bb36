/*
 * Builds a throwaway network for tests from network namespaces and a veth pair, sends TCP streams
 * and raw frames over it, and turns frames into pcap bytes and back. PrivateNetwork moves the
 * calling thread into a new namespace and its destructor moves the thread back, so both belong on
 * the same thread. PeerHost then puts one end of the pair into a second namespace, held by a
 * descriptor and entered only by short-lived threads. Shell commands and sockets belong to the
 * namespace of the thread that makes them, so the calling thread decides where each step takes
 * effect.
 */
#include "platform/linux/network/testing/private_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/tcp.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

#include "base/byte_cursor.h"

namespace vek::platform::testing {

namespace {

// Reads errno, so it has to run before any other call can change it; where a descriptor must still
// be closed, the text is made first.
std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// The child process inherits the calling thread's network namespace, so the command acts there.
// The usual sbin directories are put in front because `ip` often lives in one that an ordinary
// PATH leaves out.
int shell(const std::string& command) {
  const std::string withPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin:$PATH; " + command;
  const int status = std::system(withPath.c_str());
  // Exit codes run from 0 to 255, so -1 stands apart: the shell was killed by a signal or could
  // not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `work` on a thread of its own inside the network namespace `fd`, so that the
// calling thread stays where it is; false when the thread cannot enter it.
template <typename Work>
bool inNamespace(int fd, Work&& work) {
  bool entered = false;
  std::thread thread([&] {
    // The thread ends after its work, so it never has to go back to the namespace it came from.
    if (::setns(fd, CLONE_NEWNET) != 0) return;
    entered = true;
    work();
  });
  thread.join();
  return entered;
}

// A socket address of `text` (IPv4 or IPv6) and `port`.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
};

Address address(bool ipv6, const char* text, std::uint16_t port) {
  Address out;
  if (ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    (void)::inet_pton(AF_INET6, text, &in6->sin6_addr);
    out.length = sizeof(sockaddr_in6);
    out.family = AF_INET6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    (void)::inet_pton(AF_INET, text, &in4->sin_addr);
    out.length = sizeof(sockaddr_in);
  }
  return out;
}

// Appends the lowest byte first: 65535 with width 4 gives FF FF 00 00. The width may be at most 4,
// as a shift by 32 or more is undefined for this type.
void put(std::vector<std::uint8_t>& out, std::uint32_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

constexpr std::uint32_t pcapMagic = 0xA1B2C3D4;
// The variant with nanosecond timestamps has the same layout, so the reader, which skips the
// times, takes both.
constexpr std::uint32_t pcapMagicNanoseconds = 0xA1B23C4D;
constexpr std::size_t pcapHeader = 24;
constexpr std::size_t pcapRecordHeader = 16;

}  // namespace

base::Expected<std::unique_ptr<PrivateNetwork>, std::string> PrivateNetwork::create() {
  using base::Unexpected;
  if (::geteuid() != 0) return Unexpected(std::string("needs root to make a network namespace"));
  // Opened before unshare: afterwards the same path names the new namespace, and there would be no
  // way back.
  const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0) return Unexpected(failure("cannot open this thread's network namespace"));
  if (::unshare(CLONE_NEWNET) != 0) {
    const std::string why = failure("cannot make a network namespace");
    ::close(home);
    return Unexpected(why);
  }
  // From here the object owns `home`, so a failure further down also returns the thread to its old
  // namespace and closes the descriptor.
  std::unique_ptr<PrivateNetwork> network(new PrivateNetwork(home));
  // Links made from now on start with IPv6 off: no router or listener messages.
  std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "1\n";
  const std::string link = std::string("ip link add ") + captureSide + " type veth peer name " + peerSide +
                           " && ip link set " + captureSide + " up && ip link set " + peerSide + " up";
  if (network->run(link + " >/dev/null 2>&1") != 0) {
    return Unexpected("cannot make a veth pair (is iproute2 installed?): " + link);
  }
  return network;
}

PrivateNetwork::~PrivateNetwork() {
  (void)::setns(home_, CLONE_NEWNET);
  ::close(home_);
}

int PrivateNetwork::run(const std::string& command) const { return shell(command); }

std::uint64_t PrivateNetwork::mac(const std::string& interface) const {
  // Through a socket of this thread: /sys shows the namespace it was mounted in.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ifreq request{};
  // Copies at most 15 characters, so the last byte of the zeroed name stays its terminator.
  std::strncpy(request.ifr_name, interface.c_str(), IFNAMSIZ - 1);
  std::uint64_t raw = 0;
  if (::ioctl(fd, SIOCGIFHWADDR, &request) == 0) {
    // sa_data holds plain chars, which may be signed. Without the cast a byte such as 0x80 would
    // be widened with ones and overwrite the bytes already gathered. 02:00:00:00:00:01 becomes
    // 0x020000000001.
    for (int i = 0; i < 6; ++i) raw = raw << 8 | static_cast<std::uint8_t>(request.ifr_hwaddr.sa_data[i]);
  }
  ::close(fd);
  return raw;
}

base::Expected<std::unique_ptr<PeerHost>, std::string> PeerHost::create(const PrivateNetwork& network) {
  using base::Unexpected;
  // Stays -1 unless the thread below gets its namespace open, and is then the one sign of success.
  int fd = -1;
  std::string why;
  // The namespace outlives the thread that made it through the descriptor.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      why = failure("cannot make a network namespace");
      return;
    }
    fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) why = failure("cannot open the new network namespace");
  }).join();
  if (fd < 0) return Unexpected(why);
  std::unique_ptr<PeerHost> host(new PeerHost(fd));

  const std::string peer = PrivateNetwork::peerSide, capture = PrivateNetwork::captureSide;
  // `ip` is a process of its own and the descriptor closes on exec, so the namespace is named
  // through this process's entry in /proc. IPv6 is turned on before its address is added, since
  // create left it off for new links. With nodad the address is usable at once, without the wait
  // for duplicate detection.
  const std::string here = "ip link set " + peer + " netns /proc/" + std::to_string(::getpid()) + "/fd/" +
                           std::to_string(fd) + " && echo 0 > /proc/sys/net/ipv6/conf/" + capture +
                           "/disable_ipv6 && ip addr add " + captureIPv4 + "/24 dev " + capture +
                           " && ip -6 addr add " + captureIPv6 + "/64 dev " + capture + " nodad";
  if (network.run(here + " >/dev/null 2>&1") != 0) return Unexpected("cannot give the peer a namespace: " + here);
  // A link that changes namespace arrives down and without addresses, so the peer end is brought
  // up and addressed here, after the move.
  const std::string there = "ip link set lo up && echo 0 > /proc/sys/net/ipv6/conf/" + peer +
                            "/disable_ipv6 && ip link set " + peer + " up && ip addr add " + peerIPv4 + "/24 dev " +
                            peer + " && ip -6 addr add " + peerIPv6 + "/64 dev " + peer + " nodad";
  if (host->run(there + " >/dev/null 2>&1") != 0) return Unexpected("cannot set up the peer's namespace: " + there);
  return host;
}

PeerHost::~PeerHost() { ::close(namespace_); }

int PeerHost::run(const std::string& command) const {
  int status = -1;
  // `status` is written on the other thread and read after its join. A namespace that cannot be
  // entered gives the same -1 as a shell without an exit code.
  if (!inNamespace(namespace_, [&] { status = shell(command); })) return -1;
  return status;
}

// The listener is made on the calling thread, which must be in the namespace of the capture end;
// the sender connects from the peer's namespace, so the stream crosses the veth pair. The counts
// returned are the sending socket's own, taken from the kernel.
base::Expected<PeerHost::Sent, std::string> PeerHost::sendTCP(bool ipv6, std::uint16_t port, std::size_t bytes) const {
  using base::Unexpected;
  const Address server = address(ipv6, ipv6 ? captureIPv6 : captureIPv4, port);
  const int listener = ::socket(server.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return Unexpected(failure("cannot open a listening socket"));
  const int reuse = 1;
  (void)::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&server.storage), server.length) != 0 ||
      ::listen(listener, 1) != 0) {
    const std::string why = failure("cannot listen on the capture end");
    ::close(listener);
    return Unexpected(why);
  }
  // The receiver reads everything, then closes its end once the sender has closed its.
  std::thread receiver([listener] {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    std::vector<char> sink(1 << 16);
    while (::recv(connection, sink.data(), sink.size(), 0) > 0) {
    }
    ::close(connection);
  });

  std::string why;
  Sent sent;
  const bool entered = inNamespace(namespace_, [&] {
    const int fd = ::socket(server.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&server.storage), server.length) != 0) {
      why = failure("cannot connect from the peer");
      if (fd >= 0) ::close(fd);
      return;
    }
    const std::vector<char> chunk(1 << 16, 'v');
    for (std::size_t left = bytes; left > 0;) {
      // A send may take less than asked, so the loop counts down what was written. MSG_NOSIGNAL
      // turns a broken connection into an error instead of a SIGPIPE that would end the process.
      const ssize_t written = ::send(fd, chunk.data(), std::min(left, chunk.size()), MSG_NOSIGNAL);
      if (written <= 0) {
        why = failure("cannot send");
        break;
      }
      left -= static_cast<std::size_t>(written);
    }
    // The receiver's close ends this read only after this side has acknowledged it.
    ::shutdown(fd, SHUT_WR);
    char byte = 0;
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0) {
      // segments also counts those without data, such as the handshake and bare acknowledgements.
      // payloadBytes includes bytes sent again, so it can exceed `bytes` when retransmitted is not
      // zero.
      sent = {.segments = info.tcpi_segs_out,
              .dataSegments = info.tcpi_data_segs_out,
              .payloadBytes = info.tcpi_bytes_sent,
              .retransmitted = info.tcpi_total_retrans};
    } else {
      why = failure("cannot read the sender's counters");
    }
    ::close(fd);
  });
  // When the peer never connected, the receiver still waits in accept4. Shutting the listener down
  // makes that call fail; without it the join below would never return.
  if (!entered || !why.empty()) ::shutdown(listener, SHUT_RDWR);
  receiver.join();
  ::close(listener);
  if (!entered) return Unexpected(std::string("cannot enter the peer's namespace"));
  if (!why.empty()) return Unexpected(why);
  return sent;
}

base::Expected<FrameSender, std::string> FrameSender::open(const std::string& interface) {
  using base::Unexpected;
  // Protocol 0: the socket only sends, nothing queues on it.
  const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) return Unexpected(failure("cannot open a packet socket"));
  FrameSender sender(fd, static_cast<int>(::if_nametoindex(interface.c_str())));
  // if_nametoindex gives 0 for an unknown name. `sender` already owns the descriptor and closes it
  // on this return.
  if (sender.interfaceIndex_ == 0) return Unexpected(failure("no interface " + interface));
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_ifindex = sender.interfaceIndex_;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return Unexpected(failure("cannot bind to " + interface));
  }
  // Straight to the driver: the sender measures the capture, not the queueing.
  const int bypass = 1;
  (void)::setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &bypass, sizeof(bypass));
  return sender;
}

// The source is left with -1, which its destructor passes over, so the descriptor is closed once.
FrameSender::FrameSender(FrameSender&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), interfaceIndex_(other.interfaceIndex_) {}

FrameSender::~FrameSender() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t FrameSender::send(std::span<const std::vector<std::uint8_t>> frames) {
  constexpr std::size_t batch = 256;
  // Sized once for the largest batch and never grown, because the messages keep pointers into
  // `pieces`. 600 frames go out as 256, 256 and 88 when the kernel takes each batch whole.
  std::vector<iovec> pieces(std::min(batch, frames.size()));
  std::vector<mmsghdr> messages(pieces.size());
  std::size_t sent = 0;
  while (sent < frames.size()) {
    const std::size_t count = std::min(batch, frames.size() - sent);
    for (std::size_t i = 0; i < count; ++i) {
      auto& frame = frames[sent + i];
      pieces[i] = {const_cast<std::uint8_t*>(frame.data()), frame.size()};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &pieces[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    // The kernel may take only part of a batch; the next round starts at the first frame not
    // taken. An error ends the loop, and the caller sees it as a count below the number of frames.
    const int taken = ::sendmmsg(fd_, messages.data(), static_cast<unsigned>(count), 0);
    if (taken <= 0) break;
    sent += static_cast<std::size_t>(taken);
  }
  return sent;
}

// Writes a version 2.4 header with link type 1, Ethernet, then a record for each frame. The times
// lie one microsecond apart, and both lengths of a record are equal because no frame is cut.
std::vector<std::uint8_t> pcapFile(std::span<const std::vector<std::uint8_t>> frames) {
  std::vector<std::uint8_t> out;
  put(out, pcapMagic, 4);
  put(out, 2, 2);
  put(out, 4, 2);
  put(out, 0, 4);
  put(out, 0, 4);
  put(out, 65535, 4);
  put(out, 1, 4);
  std::uint32_t micros = 0;
  for (const auto& frame : frames) {
    put(out, 1700000000, 4);
    put(out, micros++, 4);
    put(out, static_cast<std::uint32_t>(frame.size()), 4);
    put(out, static_cast<std::uint32_t>(frame.size()), 4);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

std::vector<std::vector<std::uint8_t>> pcapFrames(std::span<const std::uint8_t> file) {
  const base::ByteCursor bytes(file);
  std::vector<std::vector<std::uint8_t>> frames;
  if (!bytes.fits(0, pcapHeader)) return frames;
  if (const auto magic = bytes.le32(0); magic != pcapMagic && magic != pcapMagicNanoseconds) return frames;
  // The captured length stands 8 bytes into a record header, after the two time fields. A 60-byte
  // frame in the record at 24 puts the next record at 24 + 16 + 60 = 100. A last record cut short
  // is dropped and the frames before it are kept.
  for (std::size_t at = pcapHeader; bytes.fits(at, pcapRecordHeader);) {
    const std::size_t length = bytes.le32(at + 8);
    if (!bytes.fits(at + pcapRecordHeader, length)) break;
    const auto frame = bytes.bytes(at + pcapRecordHeader, length);
    frames.emplace_back(frame.begin(), frame.end());
    at += pcapRecordHeader + length;
  }
  return frames;
}

// The command succeeds when the connection opens or is refused, since a refusal also shows that
// something answered. A timeout or a missing route fails it. bash is named because /dev/tcp is its
// own feature, which a plain sh may lack.
std::string reachableCommand(const std::string& ip, int port) {
  const std::string probe = "timeout 2 bash -c '</dev/tcp/" + ip + "/" + std::to_string(port) + "' 2>&1";
  return "out=$(" + probe + "); [ $? -eq 0 ] || printf '%s' \"$out\" | grep -q 'Connection refused'";
}

}  // namespace vek::platform::testing

#include "platform/linux/testing/private_network.h"

#include <fcntl.h>
#include <linux/if_packet.h>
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
#include <utility>

#include "base/byte_cursor.h"

namespace vek::platform::testing {

namespace {

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// Lowest byte first, whatever the host's order: 0x0102 with width 2 gives 02 01. The width must
// not exceed 4, as a 32-bit value cannot be shifted by 32.
void put(std::vector<std::uint8_t>& out, std::uint32_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

constexpr std::uint32_t pcapMagic = 0xA1B2C3D4;
constexpr std::uint32_t pcapMagicNanoseconds = 0xA1B23C4D;
// The sizes match what pcapFile writes: 4+2+2+4+4+4+4 = 24 bytes for the file, then four 4-byte
// fields before each frame.
constexpr std::size_t pcapHeader = 24;
constexpr std::size_t pcapRecordHeader = 16;

}  // namespace

base::Expected<std::unique_ptr<PrivateNetwork>, std::string> PrivateNetwork::create() {
  using base::Unexpected;
  if (::geteuid() != 0) return Unexpected(std::string("needs root to make a network namespace"));
  // Opened before unshare, as this is the way back. Namespaces belong to threads, and /proc/self
  // would show the main thread's instead.
  const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0) return Unexpected(failure("cannot open this thread's network namespace"));
  if (::unshare(CLONE_NEWNET) != 0) {
    // The message is made before close, which may overwrite errno.
    const std::string why = failure("cannot make a network namespace");
    ::close(home);
    return Unexpected(why);
  }
  // From here the object owns `home`, so a later failure also moves the thread back and closes the
  // descriptor.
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

// Must run on the thread that called create, because setns would otherwise move some other thread
// and leave that one behind.
PrivateNetwork::~PrivateNetwork() {
  (void)::setns(home_, CLONE_NEWNET);
  ::close(home_);
}

int PrivateNetwork::run(const std::string& command) const {
  const std::string withPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin:$PATH; " + command;
  const int status = std::system(withPath.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// For example 02:00:00:00:00:01 gives 0x020000000001. The result is 0 when the socket or the query
// fails, as for an unknown interface.
std::uint64_t PrivateNetwork::mac(const std::string& interface) const {
  // Through a socket of this thread: /sys shows the namespace it was mounted in.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ifreq request{};
  // Copying one byte less than the field keeps the final zero from the initialisation; a longer
  // name is cut.
  std::strncpy(request.ifr_name, interface.c_str(), IFNAMSIZ - 1);
  std::uint64_t raw = 0;
  if (::ioctl(fd, SIOCGIFHWADDR, &request) == 0) {
    // The cast matters where char is signed: a byte such as 0xFE would otherwise extend its sign
    // over the bytes already shifted in.
    for (int i = 0; i < 6; ++i) raw = raw << 8 | static_cast<std::uint8_t>(request.ifr_hwaddr.sa_data[i]);
  }
  ::close(fd);
  return raw;
}

base::Expected<FrameSender, std::string> FrameSender::open(const std::string& interface) {
  using base::Unexpected;
  // Protocol 0: the socket only sends, nothing queues on it.
  const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) return Unexpected(failure("cannot open a packet socket"));
  // The sender owns the descriptor from here, so the error returns below close it. An unknown name
  // gives index 0.
  FrameSender sender(fd, static_cast<int>(::if_nametoindex(interface.c_str())));
  if (sender.interfaceIndex_ == 0) return Unexpected(failure("no interface " + interface));
  // The protocol field stays 0 here too, since binding with another value would start delivery to
  // this socket.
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

// The source is left with -1, so its destructor does not close the descriptor a second time.
FrameSender::FrameSender(FrameSender&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), interfaceIndex_(other.interfaceIndex_) {}

FrameSender::~FrameSender() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t FrameSender::send(std::span<const std::vector<std::uint8_t>> frames) {
  constexpr std::size_t batch = 256;
  // Sized once and not grown later, because the messages hold pointers into this vector. With no
  // frames the loop is skipped and the result is 0.
  std::vector<iovec> pieces(std::min(batch, frames.size()));
  std::vector<mmsghdr> messages(pieces.size());
  std::size_t sent = 0;
  while (sent < frames.size()) {
    // 600 frames go out as 256, 256 and 88 when the kernel takes each batch whole.
    const std::size_t count = std::min(batch, frames.size() - sent);
    for (std::size_t i = 0; i < count; ++i) {
      auto& frame = frames[sent + i];
      // iovec has no const form; sending only reads the bytes.
      pieces[i] = {const_cast<std::uint8_t*>(frame.data()), frame.size()};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &pieces[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int taken = ::sendmmsg(fd_, messages.data(), static_cast<unsigned>(count), 0);
    if (taken <= 0) break;
    // The kernel may take part of a batch, and the next round then starts at the first frame it
    // left.
    sent += static_cast<std::size_t>(taken);
  }
  return sent;
}

std::vector<std::uint8_t> pcapFile(std::span<const std::vector<std::uint8_t>> frames) {
  std::vector<std::uint8_t> out;
  put(out, pcapMagic, 4);
  put(out, 2, 2);
  put(out, 4, 2);
  put(out, 0, 4);
  put(out, 0, 4);
  put(out, 65535, 4);
  put(out, 1, 4);
  // Frames get successive microseconds of one second, the third getting 2, so sorting by time
  // keeps their order. The value is a valid fraction for up to a million frames.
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
  // The magic is read lowest byte first, so a file written in the opposite byte order gives no
  // frames.
  if (const auto magic = bytes.le32(0); magic != pcapMagic && magic != pcapMagicNanoseconds) return frames;
  for (std::size_t at = pcapHeader; bytes.fits(at, pcapRecordHeader);) {
    // The captured length follows two 4-byte time fields. A first frame of 60 bytes has its header
    // at 24 and its data from 40, so the next header is at 100.
    const std::size_t length = bytes.le32(at + 8);
    // A record cut off at the end of the file is dropped, and the frames before it are kept.
    if (!bytes.fits(at + pcapRecordHeader, length)) break;
    const auto frame = bytes.bytes(at + pcapRecordHeader, length);
    frames.emplace_back(frame.begin(), frame.end());
    at += pcapRecordHeader + length;
  }
  return frames;
}

}  // namespace vek::platform::testing

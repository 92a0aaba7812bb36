// A network of the test's own: a fresh network namespace for the calling thread
// with one veth pair in it, raw frame senders for either end, and a second namespace
// for the peer end, where real TCP transfers start. For the tests and benchmarks that
// capture real frames; they need root (CAP_SYS_ADMIN, CAP_NET_RAW), iproute2, and
// ethtool for the offload settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/expected.h"

namespace vek::platform::testing {

// The calling thread moves into a new network namespace, where the two ends of a veth
// pair are up with IPv6 off (so the kernel sends nothing of its own). Threads and
// child processes started from this thread afterwards live there too. Destroying the
// object moves the thread back; the namespace and its links vanish with the last
// thread or process in it, so nothing is left behind even if a test dies.
class PrivateNetwork {
 public:
  // The names are private to the namespace, so parallel runs never clash.
  static constexpr const char* captureSide = "vek-cap";
  static constexpr const char* peerSide = "vek-peer";

  // The network, or why it cannot be made here (for a skip message).
  [[nodiscard]] static base::Expected<std::unique_ptr<PrivateNetwork>, std::string> create();

  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;
  ~PrivateNetwork();

  // Runs a shell command inside the namespace; its exit status.
  int run(const std::string& command) const;
  // The hardware address of an interface of the namespace, first wire byte highest.
  std::uint64_t mac(const std::string& interface) const;

 private:
  explicit PrivateNetwork(int home) : home_(home) {}
  int home_;  // the namespace the thread came from
};

// The peer end of a PrivateNetwork moved into a network namespace of its own, so that
// connections between addresses on the two ends cross the pair instead of staying
// inside one host. The capture end keeps its namespace (the calling thread's). Both
// ends have IPv4 and IPv6 addresses; each end's offload settings are its own, and
// whatever they are set to vanishes with the namespaces.
class PeerHost {
 public:
  static constexpr const char* captureIPv4 = "10.77.0.1";
  static constexpr const char* peerIPv4 = "10.77.0.2";
  static constexpr const char* captureIPv6 = "fd77::1";
  static constexpr const char* peerIPv6 = "fd77::2";

  // Call from the network's thread. The peer's namespace lives as long as the object;
  // when it goes, the pair goes with it.
  [[nodiscard]] static base::Expected<std::unique_ptr<PeerHost>, std::string> create(const PrivateNetwork& network);

  PeerHost(const PeerHost&) = delete;
  PeerHost& operator=(const PeerHost&) = delete;
  ~PeerHost();

  // Runs a shell command inside the peer's namespace; its exit status.
  int run(const std::string& command) const;

  // What the sending kernel counted for one connection (TCP_INFO), once it closed.
  struct Sent {
    std::uint64_t segments = 0;      // every segment sent, the handshake's and the close's too
    std::uint64_t dataSegments = 0;  // those that carried data
    std::uint64_t payloadBytes = 0;  // data bytes, retransmissions included
    std::uint64_t retransmitted = 0;
  };
  // Sends `bytes` over one TCP connection from the peer to `port` on the capture end,
  // over IPv6 or IPv4, and closes it in order; the sender's counts, or why not.
  [[nodiscard]] base::Expected<Sent, std::string> sendTCP(bool ipv6, std::uint16_t port, std::size_t bytes) const;

 private:
  explicit PeerHost(int peerNamespace) : namespace_(peerNamespace) {}
  int namespace_;
};

// A shell command that exits 0 when `ip` answers on TCP `port` within two seconds
// from where it runs: a connection, or a refusal (a reset proves the way is open).
// A filter that drops the exchange either way makes it fail.
std::string reachableCommand(const std::string& ip, int port);

// Sends raw frames out of one interface, many per system call.
class FrameSender {
 public:
  // A sender on `interface`, or why not.
  [[nodiscard]] static base::Expected<FrameSender, std::string> open(const std::string& interface);

  FrameSender(FrameSender&& other) noexcept;
  FrameSender& operator=(FrameSender&&) = delete;
  FrameSender(const FrameSender&) = delete;
  FrameSender& operator=(const FrameSender&) = delete;
  ~FrameSender();

  // Sends every frame, in order; how many the kernel took.
  std::size_t send(std::span<const std::vector<std::uint8_t>> frames);
  bool send(const std::vector<std::uint8_t>& frame) { return send(std::span(&frame, 1)) == 1; }

 private:
  FrameSender(int fd, int interfaceIndex) : fd_(fd), interfaceIndex_(interfaceIndex) {}
  int fd_;
  int interfaceIndex_;
};

// A pcap file (Ethernet, microsecond times) of `frames`, whole, for reference tools.
std::vector<std::uint8_t> pcapFile(std::span<const std::vector<std::uint8_t>> frames);
// The frames of a pcap file as `pcapFile` writes it (and tcpdump -w), in order.
std::vector<std::vector<std::uint8_t>> pcapFrames(std::span<const std::uint8_t> file);

}  // namespace vek::platform::testing

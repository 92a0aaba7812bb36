// VEKEarHelperService: the root side of the capture relay. It accepts callers
// whose code satisfies the client requirement, lets one connection at a time own
// the relay, opens and configures a capture device for it, and runs a pump thread
// ("vek-ear-relay") that reads capture buffers and forwards each, unchanged and
// within the RelayGovernor's cap, to the owner's sink. The relay ends when the
// owner stops it, when the owner's connection goes, or when a read fails; only the
// last tells the sink why. A relay that cannot be set up and one a read ends are
// also the journal's: nobody else on the machine hears of them.
//
// Threads and locks: the facility's threads deliver messages and notifications,
// each running relay has its pump thread. The service lock guards the relay's
// fields; it is held while a device is set up in startRelay, never across a read,
// the close of a running relay's device, or a send to the sink. The only nesting is
// the service lock, then the device's own lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/journal_entry.h"
#include "channel/connection.h"
#include "channel/listener.h"
#include "ear/capture/bpf_device.h"
#include "ear/relay/relay_governor.h"

namespace vek::ear {

// Where the relay's buffers and its end notice go.
class VEKEarRelaySinkTarget {
 public:
  virtual ~VEKEarRelaySinkTarget() = default;
  virtual void deliver(std::vector<std::uint8_t> buffer) = 0;
  virtual void relayEnded(std::string reason) = 0;
};

class VEKEarHelperService final : public channel::ListenerDelegate,
                                  public channel::ExportedObject,
                                  public std::enable_shared_from_this<VEKEarHelperService> {
 public:
  using MakeDevice = std::function<std::shared_ptr<BPFDevice>()>;
  using StartReply = std::function<void(bool ok, std::optional<std::string> message)>;
  using StopReply = std::function<void()>;
  using CountersReply = std::function<void(std::uint32_t received, std::uint32_t dropped)>;
  using VersionReply = std::function<void(std::int64_t version)>;

  using Now = std::function<RelayGovernor::Clock::time_point()>;

  // The three functions are called afresh at every start, so a changed
  // configuration counts from the next relay on. Without a requirement that
  // parses, every caller is refused. `journal` hears of a failed set-up (error,
  // VEK_EVENT=relay-setup-failed) and of a relay a read ended (warning,
  // VEK_EVENT=relay-read-failed), each with the reason the caller was given as
  // VEK_DETAIL. `now` is the governor's clock.
  [[nodiscard]] static std::shared_ptr<VEKEarHelperService> create(std::optional<std::string> requirement,
                                                                   std::function<std::string()> interfaceName,
                                                                   std::function<bool()> promiscuous,
                                                                   MakeDevice makeDevice, base::Journal journal,
                                                                   Now now = RelayGovernor::Clock::now);

  // Connection delegate: attaches the requirement, exports this service and names
  // the sink as the remote interface; the owner's interruption or invalidation
  // tears its relay down.
  bool shouldAcceptNewConnection(channel::Listener& listener, const std::shared_ptr<channel::Connection>& connection) override;

  // The four messages of VEKEarRelayService, from the connection.
  void receive(channel::Invocation invocation, channel::Reply reply) override;

  // The messages themselves. The caller is the connection whose message is being
  // handled (Connection::currentConnection), or none for a direct call.
  void startRelay(const StartReply& reply);
  void stopRelay(const StopReply& reply);
  void relayCounters(const CountersReply& reply);
  void protocolVersion(const VersionReply& reply);

  // When set, buffers and the end notice go here instead of the owner's proxy.
  void setSinkOverride(std::shared_ptr<VEKEarRelaySinkTarget> sink);

  // Ends the running relay, if any, and waits until no pump thread is left: what
  // the program does on its way out.
  void shutdown();
  // Pump threads still running.
  [[nodiscard]] int pumpThreads() const;

  VEKEarHelperService(const VEKEarHelperService&) = delete;
  VEKEarHelperService& operator=(const VEKEarHelperService&) = delete;

 private:
  // A connection's identity: the control block of its shared pointer, which cannot
  // be reused while anyone holds a weak pointer to it; empty for a direct call.
  using Identity = std::weak_ptr<channel::Connection>;
  static bool same(const Identity& a, const Identity& b);

  VEKEarHelperService(std::optional<std::string> requirement, std::function<std::string()> interfaceName,
                      std::function<bool()> promiscuous, MakeDevice makeDevice, base::Journal journal, Now now);

  // The set-up failure `reason`, to the journal, then to the caller.
  void refuseStart(const StartReply& reply, const std::string& reason);

  void pump(const std::shared_ptr<BPFDevice>& device);
  // The sink override, or the proxy of `owner` (the owner of the run a buffer was
  // read in) when it lives and speaks the sink interface; none otherwise.
  std::shared_ptr<VEKEarRelaySinkTarget> sinkOf(const std::shared_ptr<channel::Connection>& owner);
  // Ends the relay. With `stale` given and no longer the current device, only that
  // device is closed.
  void teardown(const std::shared_ptr<BPFDevice>& stale = nullptr);

  const std::optional<std::string> requirement_;
  const std::function<std::string()> interfaceName_;
  const std::function<bool()> promiscuous_;
  const MakeDevice makeDevice_;
  const base::Journal journal_;
  const Now now_;

  mutable std::mutex lock_;
  std::shared_ptr<BPFDevice> device_;
  bool running_ = false;
  RelayGovernor governor_;
  std::uint32_t shedFrames_ = 0;  // wraps; never reset
  std::weak_ptr<channel::Connection> owner_;
  std::optional<Identity> ownerID_;  // set while running; empty identity: a direct call
  int pumps_ = 0;
  mutable std::condition_variable pumpsChanged_;

  std::mutex sinkLock_;
  std::shared_ptr<VEKEarRelaySinkTarget> sinkOverride_;
};

}  // namespace vek::ear

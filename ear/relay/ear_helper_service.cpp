#include "ear/relay/ear_helper_service.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/named_thread.h"
#include "ear/relay/relay_contract.h"
#include "ear/relay/relay_interfaces.h"

namespace vek::ear {

namespace {

constexpr std::uint32_t relayBufferSize = 262144;
// Bounds how long a quiet read keeps the pump from looking at running_ again, and with it how long
// a close or a shutdown may wait.
constexpr int readTimeoutSeconds = 1;

// The owner's end of the relay, reached through its connection's proxy.
class ProxySink final : public VEKEarRelaySinkTarget {
 public:
  explicit ProxySink(channel::RemoteProxy proxy) : proxy_(std::move(proxy)) {}
  void deliver(std::vector<std::uint8_t> buffer) override {
    proxy_.send(std::string(VEKEarRelaySink::deliver), {channel::Value(std::move(buffer))});
  }
  void relayEnded(std::string reason) override {
    proxy_.send(std::string(VEKEarRelaySink::relayEnded), {channel::Value(std::move(reason))});
  }

 private:
  channel::RemoteProxy proxy_;
};

}  // namespace

std::shared_ptr<VEKEarHelperService> VEKEarHelperService::create(std::optional<std::string> requirement,
                                                                 std::function<std::string()> interfaceName,
                                                                 std::function<bool()> promiscuous,
                                                                 MakeDevice makeDevice, base::Journal journal,
                                                                 Now now) {
  return std::shared_ptr<VEKEarHelperService>(
      new VEKEarHelperService(std::move(requirement), std::move(interfaceName), std::move(promiscuous),
                              std::move(makeDevice), std::move(journal), std::move(now)));
}

VEKEarHelperService::VEKEarHelperService(std::optional<std::string> requirement,
                                         std::function<std::string()> interfaceName, std::function<bool()> promiscuous,
                                         MakeDevice makeDevice, base::Journal journal, Now now)
    : requirement_(std::move(requirement)),
      interfaceName_(std::move(interfaceName)),
      promiscuous_(std::move(promiscuous)),
      makeDevice_(std::move(makeDevice)),
      journal_(std::move(journal)),
      now_(std::move(now)) {}

bool VEKEarHelperService::same(const Identity& a, const Identity& b) {
  // Two identities match when neither orders before the other, which still works once the
  // connection itself is gone. Two empty ones match as well, so direct calls count as one and the
  // same owner.
  return !a.owner_before(b) && !b.owner_before(a);
}

bool VEKEarHelperService::shouldAcceptNewConnection(channel::Listener&,
                                                    const std::shared_ptr<channel::Connection>& connection) {
  if (!requirement_ || !VEKEarSigning::parses(*requirement_)) return false;
  connection->setCodeSigningRequirement(*requirement_);
  connection->setExportedInterface(VEKEarRelayService::interface());
  connection->setExportedObject(shared_from_this());
  connection->setRemoteObjectInterface(VEKEarRelaySink::interface());
  // One handler for both ends of the owner's connection: the relay it owns goes
  // with it.
  const auto ended = [weakSelf = weak_from_this(), identity = Identity(connection)] {
    // Both captures are weak: a strong pointer to the connection inside its own handler could keep
    // it alive for good.
    const auto self = weakSelf.lock();
    if (!self) return;
    std::unique_lock guard(self->lock_);
    // Connections that do not own the relay come and go without touching it. A second notice for
    // the same owner finds running_ false and does nothing.
    if (self->running_ && self->ownerID_ && same(*self->ownerID_, identity)) {
      // teardown takes this mutex itself, and it is not recursive.
      guard.unlock();
      self->teardown();
    }
  };
  connection->setInterruptionHandler(ended);
  connection->setInvalidationHandler(ended);
  // Comes last, so that the requirement, the interfaces and both handlers are in place before the
  // connection goes live.
  connection->resume();
  return true;
}

// Picks the typed method by selector and wraps its answer into channel values. A selector that
// matches none of the four is dropped without a reply.
void VEKEarHelperService::receive(channel::Invocation invocation, channel::Reply reply) {
  const std::string& selector = invocation.selector;
  if (selector == VEKEarRelayService::startRelay) {
    startRelay([reply](bool ok, std::optional<std::string> message) {
      reply({channel::Value(ok), channel::optionalText(std::move(message))});
    });
  } else if (selector == VEKEarRelayService::stopRelay) {
    stopRelay([reply] { reply({}); });
  } else if (selector == VEKEarRelayService::relayCounters) {
    relayCounters([reply](std::uint32_t received, std::uint32_t dropped) {
      reply({channel::Value(received), channel::Value(dropped)});
    });
  } else if (selector == VEKEarRelayService::protocolVersion) {
    protocolVersion([reply](std::int64_t version) { reply({channel::Value(version)}); });
  }
}

void VEKEarHelperService::startRelay(const StartReply& reply) {
  const auto caller = channel::Connection::currentConnection();
  const Identity callerID = caller ? Identity(caller) : Identity();
  const std::lock_guard guard(lock_);
  if (running_) {
    if (ownerID_ && same(*ownerID_, callerID)) {
      reply(true, std::nullopt);
    } else {
      reply(false, "relay already owned by another client");
    }
    return;
  }
  auto device = makeDevice_();
  const std::string name = interfaceName_();
  const bool promiscuous = promiscuous_();
  if (const auto set = device->setup(name, relayBufferSize, promiscuous, readTimeoutSeconds); !set) {
    refuseStart(reply, "capture setup failed: " + set.error().text());
    return;
  }
  device_ = device;
  running_ = true;
  owner_ = caller;
  ownerID_ = callerID;
  ++pumps_;
  try {
    // The thread holds the service only weakly until its pump starts; the pump
    // itself keeps it alive until it returns.
    base::NamedThread("vek-ear-relay", [weakSelf = weak_from_this(), device] {
      if (const auto self = weakSelf.lock()) self->pump(device);
    }).detach();
  } catch (const std::system_error& failure) {
    // No thread to be had (a process or memory limit): a failed set-up, not the
    // end of the helper. No read was begun, so the device closes at once.
    device_.reset();
    running_ = false;
    owner_.reset();
    ownerID_.reset();
    --pumps_;
    device->close();
    refuseStart(reply, "capture setup failed: threadFailed(errno: " + std::to_string(failure.code().value()) + ")");
    return;
  }
  reply(true, std::nullopt);
}

void VEKEarHelperService::refuseStart(const StartReply& reply, const std::string& reason) {
  journal_({.priority = base::LogPriority::error,
            .message = "relay not started: " + reason,
            .fields = {{"VEK_EVENT", "relay-setup-failed"}, {"VEK_DETAIL", reason}}});
  reply(false, reason);
}

void VEKEarHelperService::pump(const std::shared_ptr<BPFDevice>& device) {
  std::unique_lock guard(lock_);
  // Whether this pump's device is still the running relay's, asked under the lock
  // each time before the pump acts on what a read gave: a read still in flight
  // when the relay was stopped, and perhaps started again for another owner,
  // belongs to no run, so its buffer is neither counted in the new run's window
  // nor sent to its owner, and its failure ends nothing.
  const auto current = [&] { return running_ && device_ == device; };
  while (current()) {
    guard.unlock();
    auto buffer = device->readRaw();
    guard.lock();
    if (!current()) break;
    // The owner of the run the buffer was read in, taken with the verdict.
    const std::shared_ptr<channel::Connection> owner = owner_.lock();
    if (!buffer) {
      guard.unlock();
      const std::string reason = "read failed: " + buffer.error().text();
      // A warning, not an error: the helper goes on serving, and the owner may
      // start again once the device is back.
      journal_({.priority = base::LogPriority::warning,
                .message = "relay ended: " + reason,
                .fields = {{"VEK_EVENT", "relay-read-failed"}, {"VEK_DETAIL", reason}}});
      if (const auto target = sinkOf(owner)) target->relayEnded(reason);
      teardown(device);
      guard.lock();
      break;
    }
    if (buffer->empty()) continue;
    const bool admitted = governor_.admit(static_cast<std::int64_t>(buffer->size()), now_());
    if (!admitted) shedFrames_ += RelayGovernor::frameCount(*buffer);
    guard.unlock();
    if (admitted) {
      if (const auto target = sinkOf(owner)) target->deliver(*std::move(buffer));
    }
    guard.lock();
  }
  --pumps_;
  pumpsChanged_.notify_all();
}

std::shared_ptr<VEKEarRelaySinkTarget> VEKEarHelperService::sinkOf(const std::shared_ptr<channel::Connection>& owner) {
  {
    const std::lock_guard guard(sinkLock_);
    if (sinkOverride_) return sinkOverride_;
  }
  if (!owner) return nullptr;
  auto proxy = owner->remoteObjectProxy();
  if (proxy.interfaceName() != VEKEarRelaySink::name) return nullptr;
  return std::make_shared<ProxySink>(std::move(proxy));
}

// With device B current, teardown(A) closes A and leaves B, its owner and running_ as they are.
// Without an argument the current device is taken out, and a repeated call finds null and closes
// nothing.
void VEKEarHelperService::teardown(const std::shared_ptr<BPFDevice>& stale) {
  std::shared_ptr<BPFDevice> closing;
  {
    const std::lock_guard guard(lock_);
    if (stale && stale != device_) {
      closing = stale;
    } else {
      closing = std::exchange(device_, nullptr);
      running_ = false;
      owner_.reset();
      ownerID_.reset();
    }
  }
  // Outside the lock: a read in flight finishes first, within its time-out.
  if (closing) closing->close();
}

void VEKEarHelperService::stopRelay(const StopReply& reply) {
  const auto caller = channel::Connection::currentConnection();
  const Identity callerID = caller ? Identity(caller) : Identity();
  std::unique_lock guard(lock_);
  const bool owner = running_ && ownerID_ && same(*ownerID_, callerID);
  guard.unlock();
  // The reply waits for teardown, so an owner hears back after its device was closed. Other
  // callers are answered too, with nothing changed.
  if (owner) teardown();
  reply();
}

// Open to any accepted caller, owner or not. Without a device, or when its statistics cannot be
// read, the device's share counts as zero, while shed frames are still reported.
void VEKEarHelperService::relayCounters(const CountersReply& reply) {
  std::shared_ptr<BPFDevice> device;
  {
    const std::lock_guard guard(lock_);
    device = device_;
  }
  std::optional<BPFStats> stats;
  if (device) {
    if (auto read = device->stats()) stats = *read;
  }
  std::uint32_t received = 0;
  std::uint32_t dropped = 0;
  {
    const std::lock_guard guard(lock_);
    received = stats ? stats->received : 0;
    dropped = (stats ? stats->dropped : 0) + shedFrames_;  // unsigned: wraps
  }
  reply(received, dropped);
}

void VEKEarHelperService::protocolVersion(const VersionReply& reply) { reply(VEKEarHelperContract::protocolVersion); }

void VEKEarHelperService::setSinkOverride(std::shared_ptr<VEKEarRelaySinkTarget> sink) {
  const std::lock_guard guard(sinkLock_);
  sinkOverride_ = std::move(sink);
}

// Clears running_ first so that pumps leave their loops, then waits for the last one. Must not be
// called on a pump thread, for instance from a sink's deliver: it would wait for itself.
void VEKEarHelperService::shutdown() {
  teardown();
  std::unique_lock guard(lock_);
  pumpsChanged_.wait(guard, [&] { return pumps_ == 0; });
}

int VEKEarHelperService::pumpThreads() const {
  const std::lock_guard guard(lock_);
  return pumps_;
}

}  // namespace vek::ear

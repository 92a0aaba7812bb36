// Listener: a service's named endpoint. It takes the socket the service manager
// handed over for the name (socket activation), or makes its own at
// <runtime folder>/<service name>.sock, and asks its delegate about every caller
// that connects.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/expected.h"
#include "channel/connection.h"
#include "channel/peer_verifier.h"
#include "channel/unix_socket.h"

namespace vek::channel {

class Listener;

class ListenerDelegate {
 public:
  virtual ~ListenerDelegate() = default;

  // Called once for every caller the limits let in, on a thread of the listener's
  // loop, before anything the caller sent is read and before its code is checked
  // (which resume starts). To accept: configure the connection, resume it and
  // return true. False invalidates the connection. The connection's process
  // identifier and effective user identifier are already known here. Must not wait.
  virtual bool shouldAcceptNewConnection(Listener& listener, const std::shared_ptr<Connection>& connection) = 0;
};

struct ListenerOptions {
  std::filesystem::path runtimeDirectory{std::string(defaultRuntimeDirectory)};
  // Checks callers against their connection's requirement; none: factlessPeerVerifier.
  std::shared_ptr<PeerVerifier> verifier;
  ActivationEnvironment activation = ActivationEnvironment::current();
  // Callers connected at once, in all and from one user (counted by effective uid),
  // and callers of one user whose code is being checked; one more is refused
  // unheard, so that no one can exhaust the service or lock out another user.
  std::size_t maxConnections = 256;
  std::size_t maxConnectionsPerUser = 32;
  std::size_t maxCheckingPerUser = 4;
  // The loop's threads, which read, write and call the exported objects; and the
  // threads that check callers' code, taking users in turn. All made at start.
  std::size_t threads = 4;
  std::size_t checkThreads = 2;
  // For every accepted connection: see ConnectionOptions.
  std::chrono::milliseconds frameTimeout{10'000};
  std::chrono::milliseconds checkTimeout{5'000};
  std::size_t maxQueuedBytes = 4u << 20;
  std::chrono::milliseconds sendStall{30'000};
  std::size_t maxRequestsInProgress = 4;
  // Asked about every caller the limits let in, before its code is checked:
  // nothing to go on, else why the caller is refused unheard (told to onRefused).
  // Runs on a thread of the listener's loop, so it must not wait. None: any user
  // may go on to the code check.
  std::function<std::optional<std::string>(const PeerProcess& caller)> admitCaller;
  // Told of every caller refused: by admitCaller, for its code, by the limits (at most once a
  // second, with how many more were refused since), from another user namespace,
  // or for speaking before it was greeted. Runs on a thread of the channel.
  std::function<void(const PeerIdentity& caller, const std::string& reason)> onRefused;
  // Told when the service runs short of a resource (descriptors, memory) and
  // turns a caller away for it, at most once a second.
  std::function<void(const std::string& problem)> onShortage;
};

class Listener {
 public:
  // A listener for `serviceName`, not yet accepting; or why there can be none (a
  // name that is not a service name, an untrustworthy runtime folder, a socket
  // that cannot be made, the name already served).
  // The listener's threads are all made here: no caller can make it make more.
  // Raises the process's soft limit on open descriptors to what maxConnections
  // needs, within the hard limit.
  [[nodiscard]] static base::Expected<std::unique_ptr<Listener>, std::string> withServiceName(std::string serviceName,
                                                                                              ListenerOptions options = {});

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Invalidates. Precondition: not called from the delegate.
  ~Listener();

  // Held weakly: a delegate that has gone refuses every caller.
  void setDelegate(std::weak_ptr<ListenerDelegate> delegate);
  // Starts accepting callers (told to onShortage when the loop cannot take the
  // socket). Once only.
  void resume();
  // Stops accepting and removes the socket it made; connections already accepted
  // go on. Any thread, the delegate's included.
  void invalidate();

  [[nodiscard]] const std::string& serviceName() const { return serviceName_; }
  // True when the socket came from the service manager.
  [[nodiscard]] bool activated() const { return activated_; }

  struct Core;

 private:
  Listener(std::string serviceName, bool activated, std::shared_ptr<Core> core);

  const std::string serviceName_;
  const bool activated_;
  std::shared_ptr<Core> core_;
};

}  // namespace vek::channel

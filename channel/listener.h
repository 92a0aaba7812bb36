// Listener: a service's named endpoint. It takes the socket the service manager
// handed over for the name (socket activation), or makes its own at
// <runtime folder>/<service name>.sock, and asks its delegate about every caller
// that connects.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/expected.h"
#include "base/named_thread.h"
#include "channel/connection.h"
#include "channel/peer_verifier.h"
#include "base/unique_fd.h"
#include "channel/unix_socket.h"

namespace vek::channel {

class Listener;

class ListenerDelegate {
 public:
  virtual ~ListenerDelegate() = default;

  // Called once for every caller, on the listener's thread, before anything the
  // caller sent is read. To accept: configure the connection, resume it and return
  // true. False invalidates the connection. The connection's process identifier
  // and effective user identifier are already known here.
  virtual bool shouldAcceptNewConnection(Listener& listener, const std::shared_ptr<Connection>& connection) = 0;
};

struct ListenerOptions {
  std::filesystem::path runtimeDirectory{std::string(defaultRuntimeDirectory)};
  // Checks callers against their connection's requirement; none: factlessPeerVerifier.
  std::shared_ptr<PeerVerifier> verifier;
  ActivationEnvironment activation = ActivationEnvironment::current();
  // Callers connected at once; one more is closed unheard, so that no one can
  // exhaust the service's threads.
  std::size_t maxConnections = 256;
  // For every accepted connection: see ConnectionOptions.
  std::chrono::milliseconds frameTimeout{10'000};
  // For every accepted connection: see ConnectionOptions.
  std::function<void(const PeerIdentity& caller, const std::string& reason)> onRefused;
};

class Listener {
 public:
  // A listener for `serviceName`, not yet accepting; or why there can be none (a
  // name that is not a service name, an untrustworthy runtime folder, a socket
  // that cannot be made, the name already served).
  [[nodiscard]] static base::Expected<std::unique_ptr<Listener>, std::string> withServiceName(std::string serviceName,
                                                                                              ListenerOptions options = {});

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Invalidates. Precondition: not called from the delegate.
  ~Listener();

  // Held weakly: a delegate that has gone refuses every caller.
  void setDelegate(std::weak_ptr<ListenerDelegate> delegate);
  // Starts accepting callers. Once only.
  void resume();
  // Stops accepting and removes the socket it made; connections already accepted
  // go on. Any thread, the delegate's included.
  void invalidate();

  [[nodiscard]] const std::string& serviceName() const { return serviceName_; }
  // True when the socket came from the service manager.
  [[nodiscard]] bool activated() const { return !made_.has_value(); }

 private:
  // The socket file a listener made, to be removed by it and no one else.
  struct MadeSocket {
    std::filesystem::path path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
  };

  Listener(std::string serviceName, ListenerOptions options, base::UniqueFd socket, std::optional<MadeSocket> made);
  void accept();

  const std::string serviceName_;
  const ListenerOptions options_;
  const base::UniqueFd socket_;
  const std::optional<MadeSocket> made_;  // none when the socket was handed over
  base::UniqueFd wake_;  // an eventfd that ends the accept thread's wait

  std::mutex mutex_;
  std::weak_ptr<ListenerDelegate> delegate_;
  bool resumed_ = false;
  bool invalidated_ = false;
  base::NamedThread acceptor_;
  std::shared_ptr<std::atomic<std::size_t>> live_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace vek::channel

#include "channel/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>
#include <utility>

#include "channel/linux_peer_verifier.h"

namespace vek::channel {

using base::Expected;
using base::Unexpected;

namespace {

// Counts one live connection for as long as the connection holds it.
std::shared_ptr<void> takeSlot(const std::shared_ptr<std::atomic<std::size_t>>& live) {
  live->fetch_add(1);
  return std::shared_ptr<void>(nullptr, [live](void*) { live->fetch_sub(1); });
}

}  // namespace

Expected<std::unique_ptr<Listener>, std::string> Listener::withServiceName(std::string serviceName,
                                                                           ListenerOptions options) {
  if (!isServiceName(serviceName)) return Unexpected("not a service name: " + serviceName);
  if (!options.verifier) options.verifier = factlessPeerVerifier();

  if (const auto handed = activatedSocket(options.activation, ::getpid(), serviceName)) {
    if (!isListeningUnixStream(*handed)) return Unexpected("the socket handed over for " + serviceName + " is not a listening Unix stream socket");
    base::UniqueFd socket(*handed);
    (void)::fcntl(socket.get(), F_SETFD, FD_CLOEXEC);
    // Later callers then carry their writer with every byte; ones already queued
    // when the service manager started this process carry none on early data.
    if (!passCredentials(socket.get())) return Unexpected(std::string("cannot pass credentials on the handed-over socket"));
    return std::unique_ptr<Listener>(new Listener(std::move(serviceName), std::move(options), std::move(socket), std::nullopt));
  }

  if (const auto problem = runtimeDirectoryProblem(options.runtimeDirectory, true)) return Unexpected(*problem);
  const auto path = socketPath(options.runtimeDirectory, serviceName);
  auto socket = listenAt(path);
  if (!socket) return Unexpected(socket.error());
  struct stat made{};
  if (::lstat(path.c_str(), &made) != 0) return Unexpected(path.string() + " vanished as it was made");
  MadeSocket socketFile{.path = path, .device = made.st_dev, .inode = made.st_ino};
  return std::unique_ptr<Listener>(new Listener(std::move(serviceName), std::move(options), std::move(*socket), std::move(socketFile)));
}

Listener::Listener(std::string serviceName, ListenerOptions options, base::UniqueFd socket, std::optional<MadeSocket> made)
    : serviceName_(std::move(serviceName)),
      options_(std::move(options)),
      socket_(std::move(socket)),
      made_(std::move(made)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Listener::~Listener() {
  invalidate();
  // acceptor_'s destructor waits for the accept thread.
}

void Listener::setDelegate(std::weak_ptr<ListenerDelegate> delegate) {
  const std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

void Listener::resume() {
  const std::lock_guard lock(mutex_);
  if (resumed_ || invalidated_) return;
  resumed_ = true;
  acceptor_ = base::NamedThread("vek-listener", [this] { accept(); });
}

void Listener::invalidate() {
  {
    const std::lock_guard lock(mutex_);
    if (invalidated_) return;
    invalidated_ = true;
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  if (made_) {
    // Only the socket this listener made: a successor may already have replaced it.
    struct stat there{};
    if (::lstat(made_->path.c_str(), &there) == 0 && there.st_dev == made_->device && there.st_ino == made_->inode) {
      ::unlink(made_->path.c_str());
    }
  }
}

void Listener::accept() {
  while (true) {
    std::array<pollfd, 2> watched = {pollfd{.fd = socket_.get(), .events = POLLIN, .revents = 0},
                                     pollfd{.fd = wake_.get(), .events = POLLIN, .revents = 0}};
    if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) return;
    if (watched[1].revents != 0) return;
    if ((watched[0].revents & POLLIN) == 0) continue;

    base::UniqueFd caller(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!caller) {
      // Out of descriptors: wait a little for some to be freed rather than spin.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    if (live_->load() >= options_.maxConnections) continue;
    if (!configureAccepted(caller.get())) continue;
    auto peer = connectedPeer(caller.get());
    if (!peer) continue;  // no pidfd: the caller could not be told from a later process

    std::shared_ptr<ListenerDelegate> delegate;
    {
      const std::lock_guard lock(mutex_);
      if (invalidated_) return;
      delegate = delegate_.lock();
    }
    if (!delegate) continue;
    const auto connection = Connection::accepted(
        serviceName_, std::move(caller), std::move(*peer),
        ConnectionOptions{.runtimeDirectory = options_.runtimeDirectory,
                          .verifier = options_.verifier,
                          .frameTimeout = options_.frameTimeout,
                          .onRefused = options_.onRefused},
        takeSlot(live_));
    if (!delegate->shouldAcceptNewConnection(*this, connection)) connection->invalidate();
  }
}

}  // namespace vek::channel

#include "channel/listener.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "channel/linux_peer_verifier.h"
#include "channel/refusal_tally.h"

namespace vek::channel {

using base::Expected;
using base::Unexpected;

namespace {

using Clock = std::chrono::steady_clock;

// Descriptors one connection may hold: its socket, the peer's pidfd, /proc
// folder and status, and a second handle on the socket while writes wait for
// room.
constexpr std::size_t descriptorsPerConnection = 5;
constexpr rlim_t descriptorsBesides = 64;

void raiseDescriptorLimit(std::size_t connections) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = static_cast<rlim_t>(connections * descriptorsPerConnection) + descriptorsBesides;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(limit.rlim_max, wanted);
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// Lets one report a second through and counts the ones it held back.
class Throttle {
 public:
  // How many were held back before this one, when it may be reported.
  std::optional<std::size_t> pass(Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    if (last_ && now - *last_ < std::chrono::seconds(1)) {
      ++held_;
      return std::nullopt;
    }
    last_ = now;
    return std::exchange(held_, 0);
  }

 private:
  std::mutex mutex_;
  std::optional<Clock::time_point> last_;
  std::size_t held_ = 0;
};

// Connections open and being checked, in all and per user.
class Counts : public std::enable_shared_from_this<Counts> {
 public:
  struct Limits {
    std::size_t total;
    std::size_t perUser;
    std::size_t checkingPerUser;
  };

  // The two slots of a new caller of `uid`, or why it is refused.
  Expected<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>, std::string> admit(std::uint32_t uid, const Limits& limits) {
    const std::lock_guard lock(mutex_);
    auto& user = users_[uid];
    if (open_ >= limits.total) return Unexpected(std::string("too many connections"));
    if (user.open >= limits.perUser) return Unexpected("too many connections from uid " + std::to_string(uid));
    if (user.checking >= limits.checkingPerUser) return Unexpected("too many connections of uid " + std::to_string(uid) + " being checked");
    ++open_;
    ++user.open;
    ++user.checking;
    auto self = shared_from_this();
    std::shared_ptr<void> open(nullptr, [self, uid](void*) { self->release(uid, false); });
    std::shared_ptr<void> checking(nullptr, [self, uid](void*) { self->release(uid, true); });
    return std::pair(std::move(open), std::move(checking));
  }

 private:
  struct User {
    std::size_t open = 0;
    std::size_t checking = 0;
  };
  void release(std::uint32_t uid, bool checking) {
    const std::lock_guard lock(mutex_);
    auto& user = users_[uid];
    if (checking) {
      --user.checking;
    } else {
      --user.open;
      --open_;
    }
    if (user.open == 0 && user.checking == 0) users_.erase(uid);
  }

  std::mutex mutex_;
  std::size_t open_ = 0;
  std::map<std::uint32_t, User> users_;
};

}  // namespace

// The socket file a listener made, to be removed by it and no one else.
struct MadeSocket {
  std::filesystem::path path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// What accepting needs, shared with the loop's thread that accepts, which may
// still be at work when the listener goes.
struct Listener::Core final : EventLoop::Watch, std::enable_shared_from_this<Core> {
  Core(std::string name, ListenerOptions o, base::UniqueFd s, std::optional<MadeSocket> m, std::shared_ptr<EventLoop> l)
      : serviceName(std::move(name)), options(std::move(o)), socket(std::move(s)), made(std::move(m)), loop(std::move(l)) {}

  void ready(std::uint32_t) override;
  void tick(Clock::time_point now) override;
  void admit(base::UniqueFd caller, ListenerDelegate& delegate, Listener& listener);
  void refuse(const PeerIdentity& caller, const std::string& reason, bool throttled);
  void shortage(const std::string& problem);

  const std::string serviceName;
  const ListenerOptions options;
  const base::UniqueFd socket;
  const std::optional<MadeSocket> made;  // none when the socket was handed over
  const std::shared_ptr<EventLoop> loop;
  const std::shared_ptr<Counts> counts = std::make_shared<Counts>();

  std::mutex mutex;
  std::condition_variable idle;
  Listener* listener = nullptr;  // none once invalidated
  std::weak_ptr<ListenerDelegate> delegate;
  int accepting = 0;  // threads at work in ready()
  EventLoop::WatchId id = 0;
  std::optional<Clock::time_point> pausedUntil;  // out of descriptors

  Throttle refusals;
  Throttle shortages;
};

void Listener::Core::refuse(const PeerIdentity& caller, const std::string& reason, bool throttled) {
  if (!options.onRefused) return;
  if (!throttled) return options.onRefused(caller, reason);
  if (const auto held = refusals.pass(Clock::now())) options.onRefused(caller, RefusalTally::withHeld(reason, *held));
}

void Listener::Core::shortage(const std::string& problem) {
  if (!options.onShortage) return;
  if (const auto held = shortages.pass(Clock::now())) options.onShortage(RefusalTally::withHeld(problem, *held));
}

void Listener::Core::ready(std::uint32_t) {
  std::shared_ptr<ListenerDelegate> target;
  Listener* owner = nullptr;
  {
    const std::lock_guard lock(mutex);
    if (listener == nullptr) return;
    owner = listener;
    target = delegate.lock();
    ++accepting;
  }
  bool pause = false;
  // A batch at a time, so that the loop's other work goes on during a flood.
  for (int i = 0; i < 64; ++i) {
    base::UniqueFd caller(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!caller) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The caller waits in the queue until descriptors are freed.
        shortage("cannot accept a caller: " + std::string(std::strerror(errno)));
        pause = true;
      }
      break;
    }
    if (!target) continue;  // no delegate: every caller refused
    try {
      admit(std::move(caller), *target, *owner);
    } catch (const std::bad_alloc&) {
      shortage("out of memory for a caller");
    }
  }
  const std::lock_guard lock(mutex);
  if (pause) pausedUntil = Clock::now() + std::chrono::milliseconds(100);
  if (listener != nullptr && !pause) loop->rearm(id, EPOLLIN);
  --accepting;
  idle.notify_all();
}

void Listener::Core::tick(Clock::time_point now) {
  const std::lock_guard lock(mutex);
  if (!pausedUntil || now < *pausedUntil) return;
  pausedUntil.reset();
  if (listener != nullptr) loop->rearm(id, EPOLLIN);
}

void Listener::Core::admit(base::UniqueFd caller, ListenerDelegate& target, Listener& owner) {
  if (!configureAccepted(caller.get())) return shortage("cannot set up a caller's socket: " + std::string(std::strerror(errno)));
  auto peer = connectedPeer(caller.get());
  if (!peer) return;  // no pidfd: the caller could not be told from a later process
  openProcessFiles(*peer);
  if (!peer->handles.procfd && !processEnded(peer->handles.pidfd.get())) {
    return shortage("cannot open a caller's process folder: " + std::string(std::strerror(errno)));
  }
  // A process that made its own user namespace may give its messages any writer
  // it likes there: the callers of a helper run in the host's. (A caller already
  // gone fails its check instead; whatever it left behind writes as another.)
  if (peer->handles.procfd && !inOwnUserNamespace(peer->handles.procfd.get())) {
    return refuse(peer->identity, "caller in another user namespace", true);
  }
  if (!processKey(peer->handles.pidfd.get())) return refuse(peer->identity, "this kernel cannot tell processes apart", true);
  auto slots = counts->admit(peer->identity.uid, {.total = options.maxConnections,
                                                  .perUser = options.maxConnectionsPerUser,
                                                  .checkingPerUser = options.maxCheckingPerUser});
  if (!slots) return refuse(peer->identity, slots.error(), true);
  if (options.admitCaller) {
    // Told of each one: the service counts them per user and reason itself.
    if (auto problem = options.admitCaller(*peer)) return refuse(peer->identity, *problem, false);
  }
  const auto connection = Connection::accepted(
      serviceName, std::move(caller), std::move(*peer),
      ConnectionOptions{.runtimeDirectory = options.runtimeDirectory,
                        .verifier = options.verifier,
                        .frameTimeout = options.frameTimeout,
                        .checkTimeout = options.checkTimeout,
                        .maxQueuedBytes = options.maxQueuedBytes,
                        .sendStall = options.sendStall,
                        .maxRequestsInProgress = options.maxRequestsInProgress,
                        .onRefused = options.onRefused},
      Admission{.loop = loop, .openSlot = std::move(slots->first), .checkingSlot = std::move(slots->second)});
  if (!connection) return shortage("cannot watch a caller's socket");
  if (!target.shouldAcceptNewConnection(owner, connection)) connection->invalidate();
}

Expected<std::unique_ptr<Listener>, std::string> Listener::withServiceName(std::string serviceName,
                                                                           ListenerOptions options) {
  if (!isServiceName(serviceName)) return Unexpected("not a service name: " + serviceName);
  if (!options.verifier) options.verifier = factlessPeerVerifier();

  base::UniqueFd socket;
  std::optional<MadeSocket> made;
  if (const auto handed = activatedSocket(options.activation, ::getpid(), serviceName)) {
    if (!isListeningUnixStream(*handed)) return Unexpected("the socket handed over for " + serviceName + " is not a listening Unix stream socket");
    socket.reset(*handed);
    (void)::fcntl(socket.get(), F_SETFD, FD_CLOEXEC);
    if (!passCredentials(socket.get())) return Unexpected(std::string("cannot pass credentials on the handed-over socket"));
  } else {
    if (const auto problem = runtimeDirectoryProblem(options.runtimeDirectory, true)) return Unexpected(*problem);
    const auto path = socketPath(options.runtimeDirectory, serviceName);
    auto listening = listenAt(path);
    if (!listening) return Unexpected(listening.error());
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) return Unexpected(path.string() + " vanished as it was made");
    socket = std::move(*listening);
    made = MadeSocket{.path = path, .device = info.st_dev, .inode = info.st_ino};
  }
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Unexpected(std::string("cannot make the socket non-blocking"));
  }
  raiseDescriptorLimit(options.maxConnections);

  auto loop = EventLoop::start({.name = "vek-channel", .threads = std::max<std::size_t>(options.threads, 1),
                                .slowThreads = std::max<std::size_t>(options.checkThreads, 1)});
  if (!loop) return Unexpected(loop.error());
  const bool activated = !made.has_value();
  auto core = std::make_shared<Core>(serviceName, std::move(options), std::move(socket), std::move(made), *std::move(loop));
  return std::unique_ptr<Listener>(new Listener(std::move(serviceName), activated, std::move(core)));
}

Listener::Listener(std::string serviceName, bool activated, std::shared_ptr<Core> core)
    : serviceName_(std::move(serviceName)), activated_(activated), core_(std::move(core)) {
  core_->listener = this;
}

Listener::~Listener() {
  invalidate();
  // A thread still accepting may be calling the delegate with this listener.
  std::unique_lock lock(core_->mutex);
  if (!core_->loop->isCurrent()) core_->idle.wait(lock, [&] { return core_->accepting == 0; });
}

void Listener::setDelegate(std::weak_ptr<ListenerDelegate> delegate) {
  const std::lock_guard lock(core_->mutex);
  core_->delegate = std::move(delegate);
}

void Listener::resume() {
  const std::lock_guard lock(core_->mutex);
  if (core_->id != 0 || core_->listener == nullptr) return;
  if (const auto id = core_->loop->watch(core_->socket.get(), core_, EPOLLIN)) {
    core_->id = *id;
  } else {
    core_->shortage("cannot wait for callers: " + std::string(std::strerror(errno)));
  }
}

void Listener::invalidate() {
  EventLoop::WatchId id = 0;
  {
    const std::lock_guard lock(core_->mutex);
    if (core_->listener == nullptr) return;
    core_->listener = nullptr;
    id = std::exchange(core_->id, 0);
  }
  if (id != 0) core_->loop->unwatch(id);
  if (const auto& made = core_->made) {
    // Only the socket this listener made: a successor may already have replaced it.
    struct stat there{};
    if (::lstat(made->path.c_str(), &there) == 0 && there.st_dev == made->device && there.st_ino == made->inode) {
      ::unlink(made->path.c_str());
    }
  }
}

}  // namespace vek::channel

#include "channel/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "channel/frame_reader.h"
#include "channel/linux_peer_verifier.h"

namespace vek::channel {

using base::Expected;
using base::Unexpected;

namespace {

// The facility's one piece of thread state: which connection's message the thread
// is handling, so that an exported object can ask who called it.
thread_local Connection* handling = nullptr;

class HandlingScope {
 public:
  explicit HandlingScope(Connection* connection) : previous_(std::exchange(handling, connection)) {}
  HandlingScope(const HandlingScope&) = delete;
  HandlingScope& operator=(const HandlingScope&) = delete;
  ~HandlingScope() { handling = previous_; }

 private:
  Connection* previous_;
};

ChannelError interruptedError() { return {ChannelErrorCode::interrupted, "connection interrupted"}; }
ChannelError invalidatedError() { return {ChannelErrorCode::invalidated, "connection invalidated"}; }

ChannelErrorCode codeOf(std::uint32_t wireCode) {
  switch (static_cast<WireErrorCode>(wireCode)) {
    case WireErrorCode::notAnswered: return ChannelErrorCode::notAnswered;
    case WireErrorCode::replyRefused: return ChannelErrorCode::replyRefused;
  }
  return ChannelErrorCode::remote;
}

}  // namespace

struct Pending {
  std::vector<ArgumentType> replyTypes;
  ReplyHandler onReply;
  ErrorHandler onError;
};

// One connected socket of a connection. Writers hold it while they write, so its
// descriptor is closed only once nobody can still be using the number.
struct Link {
  explicit Link(base::UniqueFd s) : socket(std::move(s)) {}

  // Whole frames only: one writer at a time.
  [[nodiscard]] bool send(const EncodedFrame& frame) {
    const std::lock_guard lock(writeMutex);
    if (sendFrame(socket.get(), frame)) return true;
    cut();
    return false;
  }
  // Wakes the reader, which then ends the link; a blocked writer fails.
  void cut() const { ::shutdown(socket.get(), SHUT_RDWR); }

  // This side's request `id`, taken off the waiting list; none when no such request
  // waits for an answer.
  [[nodiscard]] std::optional<Pending> takePending(std::uint64_t id) {
    const std::lock_guard lock(pendingMutex);
    const auto found = pending.find(id);
    if (found == pending.end()) return std::nullopt;
    Pending taken = std::move(found->second);
    pending.erase(found);
    return taken;
  }

  [[nodiscard]] bool isEnded() {
    const std::lock_guard lock(pendingMutex);
    return ended;
  }

  const base::UniqueFd socket;
  std::mutex writeMutex;

  // Set before the reader starts, then the reader's alone. The link owns the
  // handles on its peer, so they are closed only with its socket.
  std::optional<std::string> requirement;
  PeerProcess peer;
  bool peerKnown = false;
  ExecutableIdentity executable;

  std::mutex pendingMutex;
  bool ended = false;  // no request is registered after this
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, Pending> pending;
};

struct ReplyState {
  ReplyState(std::weak_ptr<Link> l, std::uint64_t i, std::vector<ArgumentType> t)
      : link(std::move(l)), id(i), types(std::move(t)) {}
  ReplyState(const ReplyState&) = delete;
  ReplyState& operator=(const ReplyState&) = delete;
  ~ReplyState() {
    if (!answered.exchange(true)) {
      answer(ErrorMessage{.id = id,
                          .code = static_cast<std::uint32_t>(WireErrorCode::notAnswered),
                          .description = "request not answered"});
    }
  }

  // Sends `message` to whoever asked, unless they are gone; false only when it
  // cannot be encoded.
  bool answer(const Message& message) const {
    const auto target = link.lock();
    if (!target || target->isEnded()) return true;
    const auto frame = encodeFrame(message);
    if (frame) (void)target->send(*frame);
    return frame.has_value();
  }

  const std::weak_ptr<Link> link;
  const std::uint64_t id;
  const std::vector<ArgumentType> types;
  std::atomic<bool> answered{false};
};

void Reply::operator()(std::vector<Value> values) const {
  if (!state_ || state_->answered.exchange(true)) return;
  if (conforms(values, state_->types) && state_->answer(ReplyMessage{.id = state_->id, .values = std::move(values)})) {
    return;
  }
  state_->answer(ErrorMessage{.id = state_->id,
                              .code = static_cast<std::uint32_t>(WireErrorCode::replyRefused),
                              .description = "reply does not match the interface"});
}

void ExportedHandlers::receive(Invocation invocation, Reply reply) {
  const auto found = handlers_.find(invocation.selector);
  if (found != handlers_.end() && found->second) found->second(std::move(invocation.arguments), std::move(reply));
}

void RemoteProxy::send(std::string selector, std::vector<Value> arguments) const {
  connection_->send(std::move(selector), std::move(arguments), nullptr, onError_, false);
}

void RemoteProxy::send(std::string selector, std::vector<Value> arguments, ReplyHandler reply) const {
  connection_->send(std::move(selector), std::move(arguments), std::move(reply), onError_, true);
}

Connection::Connection(Role role, std::string serviceName, ConnectionOptions options)
    : role_(role), serviceName_(std::move(serviceName)), options_(std::move(options)) {}

std::shared_ptr<Connection> Connection::withServiceName(std::string serviceName, ConnectionOptions options) {
  if (!isServiceName(serviceName)) return nullptr;
  if (!options.verifier) options.verifier = factlessPeerVerifier();
  return std::shared_ptr<Connection>(new Connection(Role::client, std::move(serviceName), std::move(options)));
}

std::shared_ptr<Connection> Connection::accepted(std::string serviceName, base::UniqueFd socket, PeerProcess peer,
                                                 ConnectionOptions options, std::shared_ptr<void> slot) {
  if (!options.verifier) options.verifier = factlessPeerVerifier();
  std::shared_ptr<Connection> connection(new Connection(Role::server, std::move(serviceName), std::move(options)));
  auto link = std::make_shared<Link>(std::move(socket));
  link->peer = std::move(peer);
  link->peer.handles.procfd = openProcessDirectory(link->peer.identity.pid, link->peer.handles.pidfd.get());
  link->peerKnown = true;
  connection->peer_ = link->peer.identity;
  connection->link_ = std::move(link);
  connection->slot_ = std::move(slot);
  return connection;
}

Connection::~Connection() = default;

void Connection::setCodeSigningRequirement(std::string requirement) {
  const std::lock_guard lock(mutex_);
  if (state_ == State::suspended) requirement_ = std::move(requirement);
}

void Connection::setExportedInterface(Interface interface) {
  const std::lock_guard lock(mutex_);
  if (state_ == State::suspended) exportedInterface_ = std::make_shared<const Interface>(std::move(interface));
}

void Connection::setRemoteObjectInterface(Interface interface) {
  const std::lock_guard lock(mutex_);
  if (state_ == State::suspended) remoteInterface_ = std::make_shared<const Interface>(std::move(interface));
}

void Connection::setExportedObject(std::shared_ptr<ExportedObject> object) {
  std::unique_lock lock(mutex_);
  if (state_ == State::invalidated) return;
  std::swap(exportedObject_, object);
  lock.unlock();  // the replaced object may take its time going away
}

void Connection::setInterruptionHandler(std::function<void()> handler) {
  std::unique_lock lock(mutex_);
  if (state_ == State::invalidated) return;
  std::swap(interruptionHandler_, handler);
  lock.unlock();
}

void Connection::setInvalidationHandler(std::function<void()> handler) {
  std::unique_lock lock(mutex_);
  if (state_ == State::invalidated) return;
  std::swap(invalidationHandler_, handler);
  lock.unlock();
}

void Connection::resume() {
  const std::lock_guard lock(mutex_);
  if (state_ != State::suspended) return;
  state_ = State::resumed;
  if (role_ == Role::server && link_) startReader(link_);
}

void Connection::invalidate() {
  std::unique_lock lock(mutex_);
  if (state_ == State::invalidated) return;
  // A running reader ends the link and reports; otherwise it falls to this call.
  const bool readerReports = link_ != nullptr && state_ == State::resumed;
  state_ = State::invalidated;
  const auto link = link_;
  if (readerReports) {
    lock.unlock();
    link->cut();
    return;
  }
  link_.reset();
  auto handler = std::exchange(invalidationHandler_, nullptr);
  auto interruption = std::exchange(interruptionHandler_, nullptr);
  auto object = std::exchange(exportedObject_, nullptr);
  auto slot = std::exchange(slot_, nullptr);
  lock.unlock();
  if (link) link->cut();
  if (handler) later(std::move(handler));
}

RemoteProxy Connection::remoteObjectProxy() { return remoteObjectProxyWithErrorHandler(nullptr); }

RemoteProxy Connection::remoteObjectProxyWithErrorHandler(ErrorHandler handler) {
  const std::lock_guard lock(mutex_);
  return RemoteProxy(shared_from_this(), remoteInterface_ ? remoteInterface_->name : std::string(), std::move(handler));
}

std::int32_t Connection::processIdentifier() const {
  const std::lock_guard lock(mutex_);
  return peer_.pid;
}

std::uint32_t Connection::effectiveUserIdentifier() const {
  const std::lock_guard lock(mutex_);
  return peer_.uid;
}

std::shared_ptr<Connection> Connection::currentConnection() {
  return handling == nullptr ? nullptr : handling->weak_from_this().lock();
}

void Connection::later(std::function<void()> task) {
  base::SerialQueue* queue = nullptr;
  {
    const std::lock_guard lock(mutex_);
    if (!callbacks_) callbacks_ = std::make_unique<base::SerialQueue>("vek-channel-cb");
    queue = callbacks_.get();
  }
  // callbacks_ lives as long as the connection, which the caller holds.
  queue->async(std::move(task));
}

void Connection::fail(const ErrorHandler& onError, ChannelError error) {
  if (onError) later([onError, error = std::move(error)] { onError(error); });
}

void Connection::send(std::string selector, std::vector<Value> arguments, ReplyHandler reply,
                      const ErrorHandler& onError, bool isRequest) {
  std::shared_ptr<const Interface> remote;
  {
    const std::lock_guard lock(mutex_);
    remote = remoteInterface_;
  }
  const Method* method = remote ? remote->method(selector) : nullptr;
  if (method == nullptr || method->isRequest() != isRequest || !conforms(arguments, method->arguments)) {
    fail(onError, {ChannelErrorCode::notSent, "message does not match the remote interface"});
    return;
  }
  const auto link = linkForSending();
  if (!link) {
    fail(onError, link.error());
    return;
  }

  std::uint64_t id = 0;
  if (isRequest) {
    std::unique_lock lock((*link)->pendingMutex);
    if ((*link)->ended) {
      lock.unlock();
      fail(onError, interruptedError());
      return;
    }
    id = (*link)->nextId++;
    (*link)->pending.emplace(id, Pending{.replyTypes = *method->reply, .onReply = std::move(reply), .onError = onError});
  }

  // The frame points into the message's payloads: both live to the end of the send.
  const Message message = isRequest ? Message(RequestMessage{.id = id, .selector = std::move(selector), .arguments = std::move(arguments)})
                                    : Message(OneWayMessage{.selector = std::move(selector), .arguments = std::move(arguments)});
  const auto frame = encodeFrame(message);
  if (!frame) {
    bool stillPending = !isRequest;
    if (isRequest) {
      const std::lock_guard lock((*link)->pendingMutex);
      stillPending = (*link)->pending.erase(id) == 1;
    }
    // A request the link's end already failed has had its error.
    if (stillPending) fail(onError, {ChannelErrorCode::notSent, "message too large or not encodable"});
    return;
  }
  // A request whose send fails gets its error when the reader ends the cut link.
  if (!(*link)->send(*frame) && !isRequest) fail(onError, interruptedError());
}

Expected<std::shared_ptr<Link>, ChannelError> Connection::linkForSending() {
  const std::lock_guard lock(mutex_);
  if (state_ == State::invalidated) return Unexpected(invalidatedError());
  if (state_ == State::suspended) return Unexpected(ChannelError{ChannelErrorCode::notSent, "connection not resumed"});
  if (link_ && !link_->isEnded()) return link_;
  if (role_ == Role::server) return Unexpected(invalidatedError());

  // Only root may place a socket in the runtime folder; anywhere else anyone could
  // pose as the service until its first byte proved otherwise.
  if (const auto problem = runtimeDirectoryProblem(options_.runtimeDirectory, false)) {
    return Unexpected(ChannelError{ChannelErrorCode::unreachable, *problem});
  }
  auto socket = connectTo(socketPath(options_.runtimeDirectory, serviceName_));
  if (!socket) {
    return Unexpected(ChannelError{ChannelErrorCode::unreachable,
                                   "cannot reach " + serviceName_ + ": " + std::strerror(socket.error())});
  }
  link_ = std::make_shared<Link>(std::move(*socket));
  startReader(link_);
  return link_;
}

void Connection::startReader(const std::shared_ptr<Link>& link) {
  link->requirement = requirement_;
  // The previous reader, if any, has ended its link and only finishes up; it holds
  // the connection until it returns.
  if (reader_.joinable()) reader_.detach();
  reader_ = base::NamedThread("vek-channel", [self = shared_from_this(), link] { self->read(link); });
}

bool Connection::checkWriter(Link& link, Received& received) {
  const bool checking = link.requirement.has_value();
  const bool writerKnown = received.writerPid && *received.writerPid > 0;
  if (role_ == Role::server) {
    // Data queued before the service took the socket carries no writer; it came in
    // on the caller's connection, which was checked as a whole.
    return !checking || !writerKnown || *received.writerPid == link.peer.identity.pid;
  }
  if (link.peerKnown) return !checking || (writerKnown && *received.writerPid == link.peer.identity.pid);

  // The service's first bytes say which process serves it: under socket activation
  // the socket was made by the service manager, so its creator proves nothing.
  if (!writerKnown) return !checking;
  link.peer.identity = {.pid = *received.writerPid, .uid = received.writerUid.value_or(0), .gid = 0};
  link.peer.handles.pidfd = std::move(received.writerPidfd);
  link.peer.handles.procfd = openProcessDirectory(link.peer.identity.pid, link.peer.handles.pidfd.get());
  link.peerKnown = true;
  stopPassingPidfds(link.socket.get());
  {
    const std::lock_guard lock(mutex_);
    peer_ = link.peer.identity;
  }
  if (!checking) return true;
  const auto verified = options_.verifier->verify(*link.requirement, link.peer);
  if (!verified) return false;
  link.executable = *verified;
  return true;
}

// The bytes of one link's socket, each piece refused unless its writer is the peer.
class LinkSource final : public ByteSource {
 public:
  LinkSource(Connection& connection, Link& link) : connection_(connection), link_(link) {}

  Expected<std::size_t, Fault> receive(std::span<std::uint8_t> into) override {
    auto received = receiveSome(link_.socket.get(), into);
    if (!received) {
      switch (received.error()) {
        case ReceiveFault::timedOut: return Unexpected(Fault::timedOut);
        case ReceiveFault::unexpectedFds: return Unexpected(Fault::refused);
        case ReceiveFault::failed: return Unexpected(Fault::closed);
      }
    }
    if (received->size == 0) return Unexpected(Fault::closed);
    if (!connection_.checkWriter(link_, *received)) return Unexpected(Fault::refused);
    return received->size;
  }

 private:
  Connection& connection_;
  Link& link_;
};

void Connection::read(const std::shared_ptr<Link>& link) {
  const bool checking = link->requirement.has_value();
  if (role_ == Role::server && checking) {
    // Before a single byte of the caller is looked at.
    const auto verified = options_.verifier->verify(*link->requirement, link->peer);
    if (!verified) {
      if (options_.onRefused) options_.onRefused(link->peer.identity, verified.error());
      return finish(link, End::fault);
    }
    link->executable = *verified;
  }
  // A read waits at most frameTimeout, so that a frame begun is cut off once it
  // has taken longer than that; an idle connection just waits again.
  if (!setReceiveTimeout(link->socket.get(), options_.frameTimeout)) return finish(link, End::fault);

  LinkSource source(*this, *link);
  FrameReader reader(source, options_.frameTimeout);
  while (true) {
    auto message = reader.next();
    if (!message) return finish(link, message.error() == FrameEnd::closed ? End::peerGone : End::fault);
    // A peer that has since executed other code, or ended, is not the one checked.
    if (checking && options_.verifier->executableOf(link->peer) != link->executable) return finish(link, End::fault);
    if (!handle(link, std::move(*message))) return finish(link, End::fault);
  }
}

bool Connection::handle(const std::shared_ptr<Link>& link, Message message) {
  if (auto* reply = std::get_if<ReplyMessage>(&message)) {
    auto taken = link->takePending(reply->id);
    if (!taken) return false;
    Pending& pending = *taken;
    if (!conforms(reply->values, pending.replyTypes)) {
      if (pending.onError) pending.onError({ChannelErrorCode::invalidated, "reply does not match the interface"});
      return false;
    }
    if (pending.onReply) pending.onReply(std::move(reply->values));
    return true;
  }
  if (auto* error = std::get_if<ErrorMessage>(&message)) {
    auto pending = link->takePending(error->id);
    if (!pending) return false;
    if (pending->onError) pending->onError({codeOf(error->code), std::move(error->description)});
    return true;
  }

  const bool isRequest = std::holds_alternative<RequestMessage>(message);
  auto& selector = isRequest ? std::get<RequestMessage>(message).selector : std::get<OneWayMessage>(message).selector;
  auto& arguments = isRequest ? std::get<RequestMessage>(message).arguments : std::get<OneWayMessage>(message).arguments;
  std::shared_ptr<const Interface> exported;
  std::shared_ptr<ExportedObject> object;
  {
    const std::lock_guard lock(mutex_);
    exported = exportedInterface_;
    object = exportedObject_;
  }
  const Method* method = exported ? exported->method(selector) : nullptr;
  if (method == nullptr || method->isRequest() != isRequest || !conforms(arguments, method->arguments)) return false;

  Reply reply;
  if (isRequest) reply = Reply(std::make_shared<ReplyState>(link, std::get<RequestMessage>(message).id, *method->reply));
  // Without an object the reply goes unanswered, which the requester hears of.
  if (!object) return true;
  const HandlingScope scope(this);
  object->receive(Invocation{.selector = std::move(selector), .arguments = std::move(arguments)}, std::move(reply));
  return true;
}

void Connection::finish(const std::shared_ptr<Link>& link, End end) {
  std::map<std::uint64_t, Pending> pending;
  {
    const std::lock_guard lock(link->pendingMutex);
    link->ended = true;
    pending.swap(link->pending);
  }
  link->cut();

  std::function<void()> notify;
  std::function<void()> interruption;
  std::shared_ptr<ExportedObject> object;
  std::shared_ptr<void> slot;
  bool invalidated = false;
  {
    const std::lock_guard lock(mutex_);
    if (link_ == link) link_.reset();
    // A caller that went away ends its connection; a service that went away only
    // interrupts the connection to it, which reaches out again.
    invalidated = state_ == State::invalidated || end == End::fault || role_ == Role::server;
    if (invalidated) {
      state_ = State::invalidated;
      notify = std::exchange(invalidationHandler_, nullptr);
      interruption = std::exchange(interruptionHandler_, nullptr);
      object = std::exchange(exportedObject_, nullptr);
      slot = std::exchange(slot_, nullptr);
    } else {
      notify = interruptionHandler_;
    }
  }
  // The listener may take another caller in its place before anyone hears of it.
  slot.reset();
  const ChannelError error = invalidated ? invalidatedError() : interruptedError();
  for (auto& [id, request] : pending) {
    if (request.onError) request.onError(error);
  }
  if (notify) notify();
}

}  // namespace vek::channel

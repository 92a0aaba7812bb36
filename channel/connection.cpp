#include "channel/connection.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <new>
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

// A frame waiting to be written, with the message whose payloads it points into.
struct Outgoing {
  Outgoing(Message m, EncodedFrame f) : message(std::move(m)), frame(std::move(f)) {
    // Moving the message moved no payload: the frame's splices still point at them.
    std::size_t from = 0;
    auto add = [&](const std::uint8_t* data, std::size_t length) {
      if (length > 0) pieces.push_back({.iov_base = const_cast<std::uint8_t*>(data), .iov_len = length});
    };
    for (const auto& splice : frame.splices) {
      add(frame.bytes.data() + from, splice.at - from);
      add(splice.payload.data(), splice.payload.size());
      from = splice.at;
    }
    add(frame.bytes.data() + from, frame.bytes.size() - from);
    size = frame.size();
  }

  // Takes `n` written bytes off the front; true once the frame is all written.
  bool consume(std::size_t n) {
    while (n > 0 && next < pieces.size()) {
      const std::size_t taken = std::min(n, pieces[next].iov_len);
      pieces[next].iov_base = static_cast<std::uint8_t*>(pieces[next].iov_base) + taken;
      pieces[next].iov_len -= taken;
      n -= taken;
      if (pieces[next].iov_len == 0) ++next;
    }
    return next == pieces.size();
  }

  Message message;
  EncodedFrame frame;
  std::vector<iovec> pieces;
  std::size_t next = 0;  // the first piece not written whole
  std::size_t size = 0;
};

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t stamp(Clock::time_point t) { return t.time_since_epoch().count(); }
constexpr std::int64_t noDeadline = 0;

}  // namespace

// One connected socket of a connection: reading it on the loop (ready), writing
// it from any thread through a bounded queue, and the deadlines the loop's ticks
// enforce. The link owns the handles on its peer, so they are closed only with
// its socket.
class Link final : public EventLoop::Watch, public std::enable_shared_from_this<Link> {
 public:
  Link(base::UniqueFd s, std::shared_ptr<EventLoop> l, const ConnectionOptions& options, bool server)
      : socket(std::move(s)), loop(std::move(l)), server_(server), options_(options), source_(*this),
        reader_(source_, options.frameTimeout) {}

  void setOwner(std::shared_ptr<Connection> connection) {
    const std::lock_guard lock(pendingMutex);
    owner_ = std::move(connection);
  }

  // Registers the socket with the loop; reading starts with startReading (at once
  // when `reading`). False when the loop cannot take it.
  [[nodiscard]] bool watch(bool reading) {
    reading_.store(reading);
    const auto id = loop->watch(socket.get(), shared_from_this(), reading ? std::uint32_t{EPOLLIN} : 0u);
    if (!id) return false;
    readId_.store(*id);
    return true;
  }
  void startReading() {
    reading_.store(true);
    loop->rearm(readId_.load(), EPOLLIN);
  }

  void ready(std::uint32_t) override {
    // An accepted caller is not read before it has been checked and greeted.
    if (!reading_.load()) return;
    const auto self = shared_from_this();
    std::shared_ptr<Connection> connection;
    {
      const std::lock_guard lock(pendingMutex);
      if (ended) return;
      connection = owner_;
    }
    if (!connection) return;
    source_.rewind();
    try {
      // Until the socket has nothing more: bytes already read hold no event.
      while (true) {
        if (!roomForRequests()) return;
        auto message = reader_.next();
        if (!message) {
          const bool gone = message.error() == FrameEnd::closed && !faulted_.load();
          return connection->finish(self, gone ? Connection::End::peerGone : Connection::End::fault);
        }
        if (!*message) break;
        if (!connection->receive(self, std::move(**message))) return connection->finish(self, Connection::End::fault);
      }
    } catch (const std::bad_alloc&) {
      return connection->finish(self, Connection::End::fault);
    }
    if (const auto deadline = reader_.deadline()) {
      readDeadline.store(stamp(*deadline));
    } else if (greeted) {
      readDeadline.store(noDeadline);
    }
    loop->rearm(readId_.load(), EPOLLIN);
  }

  void tick(Clock::time_point now) override {
    const auto late = [&](const std::atomic<std::int64_t>& deadline) {
      const std::int64_t at = deadline.load();
      return at != noDeadline && stamp(now) > at;
    };
    if (late(readDeadline) || late(writeDeadline_)) cut(true);
  }

  // Ends the socket: the reader then ends the link and reports, blocked senders
  // fail. `fault`: the link ends as cut off rather than as the peer having gone.
  void cut(bool fault) {
    if (fault) faulted_.store(true);
    cutRequested.store(true);
    ::shutdown(socket.get(), SHUT_RDWR);
    const std::lock_guard lock(writeMutex_);
    breakWriting();
  }

  // Lets go of the loop's watches; from the link's own ready(), or before reading
  // started.
  void stop() {
    cut(false);
    if (const auto id = readId_.exchange(0)) loop->unwatch(id);
    std::shared_ptr<WriteWatch> writer;
    {
      const std::lock_guard lock(writeMutex_);
      writer = std::move(writer_);
    }
    if (writer) loop->unwatch(writer->id);
  }

  // Queues a frame for the peer and writes what the socket takes now; false when
  // the link has been cut or ends for this frame.
  [[nodiscard]] bool send(Message message, EncodedFrame frame, bool first = false) {
    std::unique_lock lock(writeMutex_);
    if (broken_) return false;
    auto outgoing = std::make_unique<Outgoing>(std::move(message), std::move(frame));
    // The bytes queued ahead of this frame count: one frame always fits.
    const std::size_t allowed = options_.maxQueuedBytes + outgoing->size;
    queued_ += outgoing->size;
    if (queue_.empty()) startedWriting(Clock::now());
    if (first) {
      queue_.push_front(std::move(outgoing));
      writable_ = true;
    } else {
      queue_.push_back(std::move(outgoing));
    }
    if (writable_) flush();
    // The loop's own threads may not wait: a peer that lets that much pile up is cut.
    const bool mayWait = !loop->isCurrent();
    while (!broken_ && queued_ > allowed) {
      const auto deadline = writeSince_ + options_.sendStall;
      const auto now = Clock::now();
      if (!mayWait || now >= deadline) {
        cutLocked();
        break;
      }
      if (!writable_) {
        room_.wait_until(lock, deadline);
        continue;
      }
      lock.unlock();
      waitWritable(socket.get(), std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
      lock.lock();
      if (!broken_) flush();
    }
    if (!broken_ && !queue_.empty() && writable_) watchWritable();
    return !broken_;
  }

  // A request of the peer taken in: it counts until it is answered.
  void requestTaken() { inProgress_.fetch_add(1); }
  // A request of the peer answered (or dropped unanswered): when reading paused
  // for want of room, it goes on, on a thread of the loop.
  void requestFinished() {
    inProgress_.fetch_sub(1);
    if (paused_.exchange(false)) loop->post([self = shared_from_this()] { self->ready(EPOLLIN); });
  }

  // The client's side of the greeting: from now on its frames go out.
  void greetingArrived() {
    greeted = true;
    readDeadline.store(noDeadline);
    const std::lock_guard lock(writeMutex_);
    writable_ = true;
    flush();
    if (!broken_ && !queue_.empty()) watchWritable();
    room_.notify_all();
  }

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

  // Marks the link ended: true for the one caller that did so, with what was
  // pending and the connection it served.
  [[nodiscard]] bool end(std::map<std::uint64_t, Pending>& taken, std::shared_ptr<Connection>& owner, bool fault) {
    const std::lock_guard lock(pendingMutex);
    if (ended) return false;
    ended = true;
    endedByFault = fault;
    taken.swap(pending);
    owner = std::move(owner_);
    return true;
  }

  const base::UniqueFd socket;
  const std::shared_ptr<EventLoop> loop;

  // Set before reading starts, then the reading thread's alone.
  std::optional<std::string> requirement;
  PeerProcess peer;
  bool peerKnown = false;
  ExecutableIdentity executable;
  bool greeted = false;  // a client: the service's greeting has arrived
  bool endedByFault = false;  // under pendingMutex, once ended: cut off rather than gone

  std::atomic<bool> cutRequested{false};
  std::atomic<std::int64_t> readDeadline{noDeadline};  // check, greeting or frame

  std::mutex pendingMutex;
  bool ended = false;  // no request is registered after this
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, Pending> pending;

 private:
  // The bytes of the socket, each piece refused unless its writer is the peer.
  class Source final : public ByteSource {
   public:
    explicit Source(Link& link) : link_(link) {}
    // A read that came back short emptied the socket: asking again before the
    // loop says more has come would only cost a call. Called at each wake-up.
    void rewind() { drained_ = false; }

    base::Expected<std::size_t, Fault> receive(std::span<std::uint8_t> into) override {
      if (drained_) return base::Unexpected(Fault::nothingYet);
      auto received = receiveSome(link_.socket.get(), into);
      if (!received) {
        switch (received.error()) {
          case ReceiveFault::nothingYet: return base::Unexpected(Fault::nothingYet);
          case ReceiveFault::unexpectedFds: return base::Unexpected(Fault::refused);
          case ReceiveFault::failed: return base::Unexpected(Fault::closed);
        }
      }
      if (received->size == 0) return base::Unexpected(Fault::closed);
      if (!link_.writerIsPeer(*received)) return base::Unexpected(Fault::refused);
      drained_ = received->size < into.size();
      return received->size;
    }

   private:
    Link& link_;
    bool drained_ = false;
  };

  // True while the peer may have another request taken in. Otherwise reading
  // pauses, and the answer that makes room resumes it; the one that takes back
  // the pause reads on, so that ready() never runs twice at once.
  bool roomForRequests() {
    if (inProgress_.load() < options_.maxRequestsInProgress) return true;
    paused_.store(true);
    if (inProgress_.load() >= options_.maxRequestsInProgress) return false;
    return paused_.exchange(false);
  }

  // Watches the socket for room on a descriptor of its own, so that writing never
  // waits for the reading side's turn.
  struct WriteWatch final : EventLoop::Watch {
    WriteWatch(std::weak_ptr<Link> l, base::UniqueFd d) : link(std::move(l)), duplicate(std::move(d)) {}
    void ready(std::uint32_t) override {
      if (const auto target = link.lock()) target->flushFromLoop();
    }
    void tick(Clock::time_point) override {}
    std::weak_ptr<Link> link;
    base::UniqueFd duplicate;
    EventLoop::WatchId id = 0;
  };

  bool writerIsPeer(Received& received);

  void startedWriting(Clock::time_point now) {
    writeSince_ = now;
    writeDeadline_.store(stamp(now + options_.sendStall));
  }

  // Writes what the socket takes now. Under writeMutex_.
  void flush() {
    while (!queue_.empty()) {
      Outgoing& head = *queue_.front();
      const auto written = sendSome(socket.get(), std::span(head.pieces).subspan(head.next));
      // A peer that has gone is no fault of the link: the reader finds it gone too.
      if (!written) return cutLocked(written.error() != EPIPE && written.error() != ECONNRESET);
      if (*written == 0) return;
      if (!head.consume(*written)) continue;
      queued_ -= head.size;
      queue_.pop_front();
      room_.notify_all();
      if (queue_.empty()) {
        writeDeadline_.store(noDeadline);
      } else {
        startedWriting(Clock::now());
      }
    }
  }

  void flushFromLoop() {
    const std::lock_guard lock(writeMutex_);
    if (broken_) return;
    flush();
    if (!broken_ && !queue_.empty()) watchWritable();
  }

  void watchWritable() {
    if (writer_) return loop->rearm(writer_->id, EPOLLOUT);
    base::UniqueFd duplicate(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0));
    if (!duplicate) return cutLocked();
    auto writer = std::make_shared<WriteWatch>(weak_from_this(), std::move(duplicate));
    const auto id = loop->watch(writer->duplicate.get(), writer, EPOLLOUT);
    if (!id) return cutLocked();
    writer->id = *id;
    writer_ = std::move(writer);
  }

  void cutLocked(bool fault = true) {
    if (fault) faulted_.store(true);
    cutRequested.store(true);
    ::shutdown(socket.get(), SHUT_RDWR);
    breakWriting();
  }
  void breakWriting() {
    broken_ = true;
    queue_.clear();
    queued_ = 0;
    writeDeadline_.store(noDeadline);
    room_.notify_all();
  }

  const bool server_;
  const ConnectionOptions& options_;  // the connection's, which outlives every use here
  Source source_;
  FrameReader reader_;
  std::atomic<bool> reading_{false};
  std::atomic<EventLoop::WatchId> readId_{0};
  std::atomic<bool> faulted_{false};
  std::atomic<std::size_t> inProgress_{0};  // the peer's requests taken in, not yet answered
  std::atomic<bool> paused_{false};         // reading waits for an answer to make room
  std::shared_ptr<Connection> owner_;  // while the link lives; under pendingMutex

  std::mutex writeMutex_;
  std::condition_variable room_;
  std::deque<std::unique_ptr<Outgoing>> queue_;
  std::size_t queued_ = 0;
  bool writable_ = false;  // a client: after the greeting; a service: from its greeting on
  bool broken_ = false;
  Clock::time_point writeSince_{};  // when the frame at the head began to be written
  std::atomic<std::int64_t> writeDeadline_{noDeadline};
  std::shared_ptr<WriteWatch> writer_;
};

bool Link::writerIsPeer(Received& received) {
  const bool checking = requirement.has_value();
  // Told apart by pid, as the kernel reports it for this read: every message is
  // handled only after the verifier has found the peer still running its code, which
  // it cannot once the peer has ended. So the peer lived from before these bytes
  // were written until after they were read, and while a process lives no other
  // has its number. A pidfd for every read would say the same at three more calls.
  if (server_ || peerKnown) return !checking || (received.writerPid && *received.writerPid == peer.identity.pid);
  const auto writer = received.writerPidfd ? processKey(received.writerPidfd.get()) : std::nullopt;
  // The service's first bytes say which process serves it: under socket activation
  // the socket was made by the service manager, so the process listening proves
  // nothing.
  if (!writer || !received.writerPid) return !checking;
  peer.identity = {.pid = *received.writerPid, .uid = received.writerUid.value_or(0), .gid = 0};
  peer.handles.pidfd = std::move(received.writerPidfd);
  openProcessFiles(peer);
  peerKnown = true;
  // From here on the credentials tell the writer (above); a pidfd would only cost.
  (void)stopPassingPidfds(socket.get());
  if (!checking) return true;
  const auto verified = options_.verifier->verify(*requirement, peer);
  if (!verified) return false;
  executable = *verified;
  return true;
}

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
    // Answered or dropped, the request no longer counts against its peer.
    if (const auto target = link.lock()) target->requestFinished();
  }

  // Sends `message` to whoever asked, unless they are gone; false only when it
  // cannot be encoded.
  bool answer(Message message) const {
    const auto target = link.lock();
    if (!target || target->isEnded()) return true;
    auto frame = encodeFrame(message);
    if (!frame) return false;
    (void)target->send(std::move(message), *std::move(frame));
    return true;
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
                                                 ConnectionOptions options, Admission admission) {
  if (!options.verifier) options.verifier = factlessPeerVerifier();
  std::shared_ptr<Connection> connection(new Connection(Role::server, std::move(serviceName), std::move(options)));
  auto link = std::make_shared<Link>(std::move(socket), admission.loop, connection->options_, true);
  link->peer = std::move(peer);
  link->peerKnown = true;
  // Not read yet, but watched from now on, so that the check's time limit holds.
  link->readDeadline.store(stamp(Clock::now() + connection->options_.checkTimeout));
  if (!link->watch(false)) return nullptr;
  connection->peer_ = link->peer.identity;
  connection->link_ = std::move(link);
  connection->loop_ = admission.loop;
  connection->admission_ = std::move(admission);
  return connection;
}

Connection::~Connection() {
  // A link never resumed is still watched by the loop.
  if (link_ && state_ == State::suspended) link_->stop();
}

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
  std::shared_ptr<Link> link;
  {
    const std::lock_guard lock(mutex_);
    if (state_ != State::suspended) return;
    state_ = State::resumed;
    if (role_ != Role::server || !link_) return;
    link = link_;
    link->requirement = requirement_;
    link->setOwner(shared_from_this());
  }
  if (!link->requirement) return greet(link);
  // Hashing an executable may take a while: away from the loop, users in turn.
  loop_->slowWork(link->peer.identity.uid, [self = shared_from_this(), link] { self->check(link); });
}

void Connection::check(const std::shared_ptr<Link>& link) {
  if (link->cutRequested.load()) return finish(link, End::fault);
  const auto verified = options_.verifier->verify(*link->requirement, link->peer);
  if (!verified) return refuse(link, verified.error());
  link->executable = *verified;
  greet(link);
}

void Connection::greet(const std::shared_ptr<Link>& link) {
  {
    const std::lock_guard lock(mutex_);
    admission_.checkingSlot.reset();
  }
  if (link->cutRequested.load()) return finish(link, End::fault);
  // Whatever arrived so far was written before the caller was checked, perhaps by
  // code that would have been refused: a client waits for the greeting.
  if (unreadBytes(link->socket.get()) > 0) return refuse(link, "caller sent data before the greeting");
  auto frame = encodeFrame(GreetingMessage{});
  if (!frame || !link->send(GreetingMessage{}, *std::move(frame), /*first=*/true)) return finish(link, End::fault);
  link->readDeadline.store(0);
  link->greeted = true;
  link->startReading();
}

void Connection::refuse(const std::shared_ptr<Link>& link, const std::string& reason) {
  if (options_.onRefused) options_.onRefused(link->peer.identity, reason);
  finish(link, End::fault);
}

void Connection::invalidate() {
  std::unique_lock lock(mutex_);
  if (state_ == State::invalidated) return;
  // A resumed link ends itself and reports; otherwise it falls to this call.
  const bool linkReports = link_ != nullptr && state_ == State::resumed;
  state_ = State::invalidated;
  const auto link = link_;
  if (linkReports) {
    lock.unlock();
    link->cut(true);
    return;
  }
  link_.reset();
  auto handler = std::exchange(invalidationHandler_, nullptr);
  auto interruption = std::exchange(interruptionHandler_, nullptr);
  auto object = std::exchange(exportedObject_, nullptr);
  auto admission = std::exchange(admission_, {});
  lock.unlock();
  if (link) link->stop();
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

std::shared_ptr<EventLoop> Connection::loop() {
  const std::lock_guard lock(mutex_);
  if (!loop_) {
    auto made = EventLoop::start({.name = "vek-channel", .threads = 1, .slowThreads = 0});
    if (made) loop_ = *std::move(made);
  }
  return loop_;
}

void Connection::later(std::function<void()> task) {
  const auto queue = loop();
  // No thread to run it on: the caller's must do.
  if (!queue) return task();
  queue->post(std::move(task));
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
      const bool fault = (*link)->endedByFault;
      lock.unlock();
      // The link may have ended as it was made: a service refused at its greeting.
      // The request fails as finish() fails those it found, which may not yet have
      // marked the connection invalidated.
      bool invalidated = fault;
      {
        const std::lock_guard stateLock(mutex_);
        invalidated = invalidated || state_ == State::invalidated;
      }
      fail(onError, invalidated ? invalidatedError() : interruptedError());
      return;
    }
    id = (*link)->nextId++;
    (*link)->pending.emplace(id, Pending{.replyTypes = *method->reply, .onReply = std::move(reply), .onError = onError});
  }

  Message message = isRequest ? Message(RequestMessage{.id = id, .selector = std::move(selector), .arguments = std::move(arguments)})
                              : Message(OneWayMessage{.selector = std::move(selector), .arguments = std::move(arguments)});
  auto frame = encodeFrame(message);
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
  // A request whose send fails gets its error when the link ends.
  if (!(*link)->send(std::move(message), *std::move(frame)) && !isRequest) fail(onError, interruptedError());
}

Expected<std::shared_ptr<Link>, ChannelError> Connection::linkForSending() {
  std::shared_ptr<EventLoop> queue;
  if (role_ == Role::client) {
    queue = loop();
    if (!queue) return Unexpected(ChannelError{ChannelErrorCode::unreachable, "cannot start the connection's thread"});
  }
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
  auto link = std::make_shared<Link>(std::move(*socket), queue, options_, false);
  link->requirement = requirement_;
  link->setOwner(shared_from_this());
  link->readDeadline.store(stamp(Clock::now() + options_.greetingTimeout));
  if (!link->watch(true)) {
    link->setOwner(nullptr);
    return Unexpected(ChannelError{ChannelErrorCode::unreachable, "cannot watch the connection's socket"});
  }
  link_ = link;
  return link;
}

bool Connection::receive(const std::shared_ptr<Link>& link, Message message) {
  const bool greeting = std::holds_alternative<GreetingMessage>(message);
  if (role_ == Role::server) return !greeting && handle(link, std::move(message));
  if (!link->greeted) return greeting && acceptGreeting(*link);
  return !greeting && handle(link, std::move(message));
}

bool Connection::acceptGreeting(Link& link) {
  {
    const std::lock_guard lock(mutex_);
    if (link.peerKnown) peer_ = link.peer.identity;
  }
  link.greetingArrived();
  return true;
}

bool Connection::handle(const std::shared_ptr<Link>& link, Message message) {
  // A peer that has since executed other code, or ended, is not the one checked.
  if (link->requirement && options_.verifier->executableOf(link->peer) != link->executable) {
    // A service hears of it as of any caller it turns away.
    if (role_ == Role::server && options_.onRefused) options_.onRefused(link->peer.identity, std::string(noLongerItsCode));
    return false;
  }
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
  if (isRequest) {
    link->requestTaken();
    reply = Reply(std::make_shared<ReplyState>(link, std::get<RequestMessage>(message).id, *method->reply));
  }
  // Without an object the reply goes unanswered, which the requester hears of.
  if (!object) return true;
  const HandlingScope scope(this);
  object->receive(Invocation{.selector = std::move(selector), .arguments = std::move(arguments)}, std::move(reply));
  return true;
}

void Connection::finish(const std::shared_ptr<Link>& link, End end) {
  std::shared_ptr<Connection> owner;  // keeps this connection alive to the end of the call
  std::map<std::uint64_t, Pending> pending;
  if (!link->end(pending, owner, end == End::fault)) return;
  link->stop();

  std::function<void()> notify;
  std::function<void()> interruption;
  std::shared_ptr<ExportedObject> object;
  Admission admission;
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
      admission = std::exchange(admission_, {});
    } else {
      notify = interruptionHandler_;
    }
  }
  // The listener may take another caller in its place before anyone hears of it.
  admission = {};
  const ChannelError error = invalidated ? invalidatedError() : interruptedError();
  for (auto& [id, request] : pending) {
    if (request.onError) request.onError(error);
  }
  if (notify) notify();
}

}  // namespace vek::channel

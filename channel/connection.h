// Connection: one end of a conversation between two processes over the channel,
// with the exported object it hands messages to, the proxy it sends through, and
// the reply each request gets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/channel_error.h"
#include "channel/event_loop.h"
#include "channel/interface.h"
#include "channel/peer_verifier.h"
#include "channel/unix_socket.h"
#include "channel/value.h"
#include "channel/wire.h"

namespace vek::channel {

class Connection;
class Link;
struct ReplyState;

struct Invocation {
  std::string selector;
  std::vector<Value> arguments;

  friend bool operator==(const Invocation&, const Invocation&) = default;
};

// The answer to one request, given to the exported object with it. Copies share
// one answer: the first call sends it, later calls do nothing. When the last copy
// goes unanswered the requester gets the error `notAnswered`. The reply of a
// one-way message is empty and ignores calls.
class Reply {
 public:
  Reply() = default;

  // Sends `values`, when they match the reply types of the request's method;
  // otherwise the requester gets the error `replyRefused`. Any thread. Does nothing
  // once the connection the request came on has ended.
  void operator()(std::vector<Value> values) const;

  [[nodiscard]] bool expected() const { return state_ != nullptr; }

 private:
  friend class Connection;
  explicit Reply(std::shared_ptr<ReplyState> state) : state_(std::move(state)) {}
  std::shared_ptr<ReplyState> state_;
};

// What a connection hands incoming messages to.
class ExportedObject {
 public:
  virtual ~ExportedObject() = default;

  // One message, its selector and arguments already checked against the exported
  // interface. Runs on a thread of the connection's event loop, one message of a
  // connection at a time and in the order sent; there
  // Connection::currentConnection() is that connection.
  virtual void receive(Invocation invocation, Reply reply) = 0;
};

// An exported object made of one function per selector; a selector without one
// drops its requests unanswered.
class ExportedHandlers final : public ExportedObject {
 public:
  using Handler = std::function<void(std::vector<Value> arguments, Reply reply)>;

  explicit ExportedHandlers(std::map<std::string, Handler, std::less<>> handlers) : handlers_(std::move(handlers)) {}
  void receive(Invocation invocation, Reply reply) override;

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

using ReplyHandler = std::function<void(std::vector<Value> values)>;
using ErrorHandler = std::function<void(const ChannelError& error)>;

// Sends messages of the connection's remote interface to the peer's exported
// object. A proxy keeps its connection alive.
class RemoteProxy {
 public:
  // The remote interface's name; empty when the connection has none, and then
  // every message fails with `notSent`.
  [[nodiscard]] const std::string& interfaceName() const { return interfaceName_; }

  // A one-way message: no reply. On failure the error handler runs, if any.
  void send(std::string selector, std::vector<Value> arguments) const;
  // A request: exactly one of `reply` and the proxy's error handler runs (neither
  // for a proxy without error handler whose request fails). `reply` gets values
  // already checked against the method's reply types.
  void send(std::string selector, std::vector<Value> arguments, ReplyHandler reply) const;

 private:
  friend class Connection;
  RemoteProxy(std::shared_ptr<Connection> connection, std::string interfaceName, ErrorHandler onError)
      : connection_(std::move(connection)), interfaceName_(std::move(interfaceName)), onError_(std::move(onError)) {}

  std::shared_ptr<Connection> connection_;
  std::string interfaceName_;
  ErrorHandler onError_;
};

// The reason a service hears when a caller it accepted stops counting as the code
// it was accepted as: it executed another program, ended, is traced, or runs
// foreign code.
inline constexpr std::string_view noLongerItsCode = "caller no longer runs the code it was accepted for";

struct ConnectionOptions {
  std::filesystem::path runtimeDirectory{std::string(defaultRuntimeDirectory)};
  // Checks the peer against the code-signing requirement; none: factlessPeerVerifier.
  std::shared_ptr<PeerVerifier> verifier;
  // A frame whose first byte has arrived must be whole within this time, so that
  // no peer can hold memory with half a message.
  std::chrono::milliseconds frameTimeout{10'000};
  // An accepted caller whose code has not been checked within this time is cut off;
  // a client gives up on a service that has not greeted it within greetingTimeout.
  std::chrono::milliseconds checkTimeout{5'000};
  std::chrono::milliseconds greetingTimeout{30'000};
  // Bytes waiting to be written to the peer: a send that finds more than this
  // queued ahead of its frame waits for the peer to read (on a thread of the
  // connection's loop, where nothing may wait, it cuts the connection instead).
  std::size_t maxQueuedBytes = 4u << 20;
  // A frame begun must be written whole within this time, or the peer, which
  // reads too little, is cut off.
  std::chrono::milliseconds sendStall{30'000};
  // Requests of the peer taken in and not yet answered: at this many, nothing more
  // is read from the peer (its further requests wait in the socket) until one is
  // answered, so that no peer can pile up work for the exported object.
  std::size_t maxRequestsInProgress = 4;
  // Told when an accepted caller is refused, with the reason (`noLongerItsCode`
  // when a later message finds it changed), before the connection ends: for a
  // service that logs who it turned away. Runs on a thread of the channel; must
  // not wait for the channel.
  std::function<void(const PeerIdentity& caller, const std::string& reason)> onRefused;
};

// What a listener hands each connection it accepted.
struct Admission {
  std::shared_ptr<EventLoop> loop;     // with threads for slow work
  std::shared_ptr<void> openSlot;      // held until the connection ends
  std::shared_ptr<void> checkingSlot;  // held until its caller has been checked
};

// One end of a conversation, named after the service it reaches. Each side exports
// an object under an interface and talks to the other side's object through a
// proxy, with one-way messages and requests that get exactly one answer: the
// reply, or the error of the proxy they were sent through when the peer is gone
// or the message cannot be delivered.
//
// A connection made for a service (`withServiceName`) reaches out with its first
// message and again with the first message after an interruption (the service
// process went away), which starts an on-demand service anew. It sends nothing
// before the service has greeted it. A connection a Listener accepted belongs to
// the caller that made it, and ends when it goes; its service greets the caller
// once it has checked it, and cuts off a caller that spoke first.
//
// With a code-signing requirement set, a message from the peer is handled only
// while the process at the other end runs code that satisfies it: checked before
// the first message is read, and its executable checked again for every message;
// every piece of data must have been written by that process. Any message that
// does not match the exported interface exactly, or any byte that is not the wire
// format (WIRE.md), cuts the connection at once: fail closed.
//
// Threads: an accepted connection is served by its listener's event loop, a
// connection made for a service by a loop of its own (one thread, made when it
// first reaches out). A thread of the loop calls the exported object (one message
// of a connection at a time, in order), the replies of requests sent on it, the
// errors of those requests and the interruption and invalidation handlers.
// Handlers must not wait for a reply on the same connection. Errors of messages
// that could not be sent at all run as tasks of the loop. Everything else is
// callable from any thread. A send that finds maxQueuedBytes waiting for the peer
// waits for it to read; a frame not written whole within sendStall cuts the peer off.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // A connection to the service `serviceName`, suspended: configure it, then
  // resume it. It reaches out with its first message. None for a name that is not
  // a service name.
  [[nodiscard]] static std::shared_ptr<Connection> withServiceName(std::string serviceName, ConnectionOptions options = {});

  // A connection a listener accepted on socket `socket` from `peer`, suspended.
  [[nodiscard]] static std::shared_ptr<Connection> accepted(std::string serviceName, base::UniqueFd socket, PeerProcess peer,
                                                            ConnectionOptions options, Admission admission);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Set before `resume`; later calls are ignored, so that no message is ever
  // handled under a looser setting than the one it was accepted with.
  void setCodeSigningRequirement(std::string requirement);
  void setExportedInterface(Interface interface);
  void setRemoteObjectInterface(Interface interface);
  // May change at any time until invalidation, after which nothing is kept.
  void setExportedObject(std::shared_ptr<ExportedObject> object);
  // Runs when the peer went away from a connection made for a service; the next
  // message reaches out again.
  void setInterruptionHandler(std::function<void()> handler);
  // Runs once, when the connection has ended for good: invalidated by this side,
  // cut for a fault or a peer that fails the requirement, or, for an accepted
  // connection, when the caller went away. The connection then drops its exported
  // object and handlers.
  void setInvalidationHandler(std::function<void()> handler);

  // Starts handling messages: an accepted connection checks its caller against
  // the requirement, then reads. Once only.
  void resume();
  // Ends the connection for good; pending requests get `invalidated`.
  void invalidate();

  [[nodiscard]] RemoteProxy remoteObjectProxy();
  [[nodiscard]] RemoteProxy remoteObjectProxyWithErrorHandler(ErrorHandler handler);

  // The peer's process id and user id as the kernel reported them: for an
  // accepted connection the caller's pid and effective uid when it connected; for
  // a connection to a service, the pid and (real) uid of the process whose bytes
  // came first after the latest reconnection. 0 until known.
  [[nodiscard]] std::int32_t processIdentifier() const;
  [[nodiscard]] std::uint32_t effectiveUserIdentifier() const;

  [[nodiscard]] const std::string& serviceName() const { return serviceName_; }

  // The connection whose message the calling thread is handling; none outside a
  // call of an exported object.
  [[nodiscard]] static std::shared_ptr<Connection> currentConnection();

 private:
  enum class Role : std::uint8_t { client, server };
  enum class State : std::uint8_t { suspended, resumed, invalidated };
  enum class End : std::uint8_t { peerGone, fault };
  friend class RemoteProxy;
  friend struct ReplyState;
  friend class Link;

  Connection(Role role, std::string serviceName, ConnectionOptions options);

  void send(std::string selector, std::vector<Value> arguments, ReplyHandler reply, const ErrorHandler& onError,
            bool isRequest);
  // The link to send on, reaching out first when a client has none.
  base::Expected<std::shared_ptr<Link>, ChannelError> linkForSending();
  // The loop of a client, made on first use; none when no thread can be made.
  std::shared_ptr<EventLoop> loop();
  // An accepted caller: checked on a slow-work thread, then greeted and read.
  void check(const std::shared_ptr<Link>& link);
  void greet(const std::shared_ptr<Link>& link);
  void refuse(const std::shared_ptr<Link>& link, const std::string& reason);
  // One message that arrived on `link`; false cuts the connection.
  [[nodiscard]] bool receive(const std::shared_ptr<Link>& link, Message message);
  [[nodiscard]] bool handle(const std::shared_ptr<Link>& link, Message message);
  [[nodiscard]] bool acceptGreeting(Link& link);
  void finish(const std::shared_ptr<Link>& link, End end);
  // Runs `task` as a task of the connection's loop.
  void later(std::function<void()> task);
  void fail(const ErrorHandler& onError, ChannelError error);

  const Role role_;
  const std::string serviceName_;
  const ConnectionOptions options_;

  mutable std::mutex mutex_;
  State state_ = State::suspended;
  std::optional<std::string> requirement_;
  std::shared_ptr<const Interface> exportedInterface_;
  std::shared_ptr<const Interface> remoteInterface_;
  std::shared_ptr<ExportedObject> exportedObject_;
  std::function<void()> interruptionHandler_;
  std::function<void()> invalidationHandler_;
  std::shared_ptr<Link> link_;  // the connected socket, if any
  PeerIdentity peer_;  // of the current link, kept when it ends
  std::shared_ptr<EventLoop> loop_;  // the listener's, or a client's own made on first use
  Admission admission_;              // of an accepted connection, until it ends
};

}  // namespace vek::channel

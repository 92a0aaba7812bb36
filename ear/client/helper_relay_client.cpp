/*
 * Connects to the relay helper, sends it requests and hands what it pushes back to the sink.
 * Requests with a completion share one path: the completion is wrapped by once, proxy() gets an
 * error handler that calls the wrapper, and the reply handler calls the same wrapper, so only the
 * first outcome gets through. The end of the connection reaches the sink separately, through
 * handlers that create installs before the connection is resumed.
 */
#include "ear/client/helper_relay_client.h"

#include <atomic>
#include <map>
#include <utility>
#include <variant>
#include <vector>

#include "ear/relay/relay_interfaces.h"

namespace vek::ear {

namespace {

using channel::Value;

constexpr std::string_view noRemoteProxy = "xpc: no remote proxy";
// These views refer to string literals, which live as long as the program, so handlers can keep
// them without a copy.
constexpr std::string_view interruptedReason = "helper connection interrupted";
constexpr std::string_view invalidatedReason = "helper connection invalidated";

// The sink's messages, handed to a receiver the exported object does not keep
// alive on its own: the client owns the sink.
class SinkObject final : public channel::ExportedObject {
 public:
  explicit SinkObject(std::shared_ptr<RelaySinkReceiver> sink) : sink_(std::move(sink)) {}

  // The reply is left unnamed because neither message is answered.
  void receive(channel::Invocation invocation, channel::Reply) override {
    // The channel checked the selector and argument types against the sink interface.
    if (invocation.selector == VEKEarRelaySink::deliver) {
      // The invocation is held by value, so the buffer can be moved out without copying it.
      // std::get would throw on another type, which is why the check mentioned above matters.
      sink_->deliver(std::get<channel::Bytes>(std::move(invocation.arguments[0])));
    } else if (invocation.selector == VEKEarRelaySink::relayEnded) {
      sink_->relayEnded(std::get<std::string>(std::move(invocation.arguments[0])));
    }
  }

 private:
  // Shared ownership keeps the sink alive for as long as this object exists, even if the client is
  // released first.
  const std::shared_ptr<RelaySinkReceiver> sink_;
};

// Wraps `completion` so that whichever of the reply and the error path comes
// second finds it already spent.
template <typename... Args>
std::function<void(Args...)> once(std::function<void(Args...)> completion) {
  // The flag and the completion live behind shared pointers because std::function copies its
  // target: every copy of the wrapper must see the same flag.
  auto spent = std::make_shared<std::atomic<bool>>(false);
  auto shared = std::make_shared<std::function<void(Args...)>>(std::move(completion));
  return [spent, shared](Args... args) {
    // exchange returns the old value, so of two racing threads just one sees false and runs the
    // completion. An empty completion is skipped; calling it would throw std::bad_function_call.
    if (!spent->exchange(true) && *shared) (*shared)(std::forward<Args>(args)...);
  };
}

std::function<void()> recordEnd(const std::shared_ptr<RelaySinkReceiver>& sink, std::string_view reason) {
  // The sink is held weakly, so the handler does not prolong its life, and an end that comes after
  // the sink is gone is dropped. `reason` is kept as a view and must refer to text that outlives
  // the handler.
  return [weak = std::weak_ptr<RelaySinkReceiver>(sink), reason] {
    if (const auto held = weak.lock()) held->relayEnded(std::string(reason));
  };
}

}  // namespace

std::shared_ptr<HelperRelayClient> HelperRelayClient::create(const VEKEarSigningIdentity& identity,
                                                             std::shared_ptr<RelaySinkReceiver> sink,
                                                             channel::ConnectionOptions options) {
  const auto requirement = identity.helperRequirement();
  // The order matters: the requirement is dereferenced only once it is known to exist. A null sink
  // is refused as well.
  if (!requirement || !VEKEarSigning::parses(*requirement) || !sink) return nullptr;
  auto connection =
      channel::Connection::withServiceName(std::string(VEKEarHelperContract::machServiceName), std::move(options));
  if (!connection) return nullptr;
  connection->setRemoteObjectInterface(VEKEarRelayService::interface());
  connection->setExportedInterface(VEKEarRelaySink::interface());
  connection->setExportedObject(std::make_shared<SinkObject>(sink));
  connection->setCodeSigningRequirement(*requirement);
  connection->setInterruptionHandler(recordEnd(sink, interruptedReason));
  connection->setInvalidationHandler(recordEnd(sink, invalidatedReason));
  // Interfaces, exported object, requirement and handlers are all in place before this call, so
  // none is missing once messages flow.
  connection->resume();
  // The constructor is private, so std::make_shared cannot call it.
  return std::shared_ptr<HelperRelayClient>(new HelperRelayClient(std::move(connection), std::move(sink)));
}

std::optional<channel::RemoteProxy> HelperRelayClient::proxy(std::function<void(std::string)> onError) {
  auto proxy = connection_->remoteObjectProxyWithErrorHandler(
      [onError](const channel::ChannelError& error) { onError("xpc: " + error.description); });
  // An unusable proxy is recognised by its interface name; callers then report the failure
  // themselves.
  if (proxy.interfaceName() != VEKEarRelayService::name) return std::nullopt;
  return proxy;
}

void HelperRelayClient::start(StartCompletion completion) {
  const auto done = once(std::move(completion));
  const auto proxy = this->proxy([done](std::string error) { done(false, std::move(error)); });
  if (!proxy) {
    // Here the completion runs on the calling thread, before start returns.
    done(false, std::string(noRemoteProxy));
    return;
  }
  proxy->send(std::string(VEKEarRelayService::startRelay), {}, [done](std::vector<Value> values) {
    // Reply values are read by position: the outcome first, then the optional message.
    done(std::get<bool>(values[0]), channel::optionalText(values[1]));
  });
}

void HelperRelayClient::ping(PingCompletion completion) {
  const auto done = once(std::move(completion));
  const auto proxy = this->proxy([done](std::string error) { done(std::nullopt, std::move(error)); });
  if (!proxy) {
    done(std::nullopt, std::string(noRemoteProxy));
    return;
  }
  proxy->send(std::string(VEKEarRelayService::protocolVersion), {},
              [done](std::vector<Value> values) { done(std::get<std::int64_t>(values[0]), std::nullopt); });
}

void HelperRelayClient::counters(CountersCompletion completion) {
  const auto done = once(std::move(completion));
  // The error text is dropped because this completion has no place for it.
  const auto proxy = this->proxy([done](std::string) { done(std::nullopt); });
  if (!proxy) {
    done(std::nullopt);
    return;
  }
  proxy->send(std::string(VEKEarRelayService::relayCounters), {}, [done](std::vector<Value> values) {
    // Received comes first, then dropped. Both have the same type, so swapping them would still
    // compile.
    done(RelayCounters{std::get<std::uint32_t>(values[0]), std::get<std::uint32_t>(values[1])});
  });
}

void HelperRelayClient::stop() {
  const auto proxy = connection_->remoteObjectProxy();
  if (proxy.interfaceName() == VEKEarRelayService::name) {
    proxy.send(std::string(VEKEarRelayService::stopRelay), {}, [](std::vector<Value>) {});
  }
  // Outside the condition, so the connection ends even when no stop request could be sent, and
  // after the request, which needs the connection.
  connection_->invalidate();
}

}  // namespace vek::ear

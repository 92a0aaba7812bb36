// HelperRelayClient: the application's handle on the capture relay helper. It
// connects to the helper's service name, talks only to code that satisfies the
// helper requirement, exports a RelaySinkReceiver for the buffers the helper
// pushes back, and offers the relay's four requests. Transport failures become
// texts beginning "xpc: "; when the connection is interrupted or ends, the reason
// goes to the sink's `endedReason`, where the application reads it.
//
// Every completion runs exactly once, on a thread of the connection, from the reply
// or from the error path. The client holds no state beyond its connection; calls
// may come from any thread. Releasing the client neither stops the relay nor ends
// the connection: `stop` does both.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "channel/connection.h"
#include "ear/client/relay_sink_receiver.h"
#include "ear/relay/relay_contract.h"

namespace vek::ear {

struct RelayCounters {
  std::uint32_t received = 0;
  std::uint32_t dropped = 0;

  friend bool operator==(const RelayCounters&, const RelayCounters&) = default;
};

class HelperRelayClient {
 public:
  using StartCompletion = std::function<void(bool ok, std::optional<std::string> message)>;
  using PingCompletion = std::function<void(std::optional<std::int64_t> version, std::optional<std::string> error)>;
  using CountersCompletion = std::function<void(std::optional<RelayCounters> counters)>;

  // A connected client, or none when `identity` gives no helper requirement or
  // the requirement does not parse. The connection reaches "com.vek.ear.helper"
  // whatever `identity.helperBundleID` says; `options` say where services listen
  // and how peers are checked (the program's entry chooses).
  [[nodiscard]] static std::shared_ptr<HelperRelayClient> create(const VEKEarSigningIdentity& identity,
                                                                 std::shared_ptr<RelaySinkReceiver> sink,
                                                                 channel::ConnectionOptions options);

  HelperRelayClient(const HelperRelayClient&) = delete;
  HelperRelayClient& operator=(const HelperRelayClient&) = delete;

  // The helper's answer unchanged, e.g. (false, "relay already owned by another
  // client"); (false, "xpc: ...") when it could not be asked.
  void start(StartCompletion completion);
  // The helper's protocol version, or why it could not be asked; the caller
  // compares it with the contract's.
  void ping(PingCompletion completion);
  // The helper's counters; none when it could not be asked.
  void counters(CountersCompletion completion);
  // Asks the helper to stop the relay, then ends the connection in every case.
  // The client is of no use afterwards.
  void stop();

  [[nodiscard]] const std::shared_ptr<RelaySinkReceiver>& sink() const { return sink_; }

 private:
  HelperRelayClient(std::shared_ptr<channel::Connection> connection, std::shared_ptr<RelaySinkReceiver> sink)
      : connection_(std::move(connection)), sink_(std::move(sink)) {}

  // A proxy whose error handler reports "xpc: <description>"; none when the
  // connection's remote interface is not the relay service's.
  [[nodiscard]] std::optional<channel::RemoteProxy> proxy(std::function<void(std::string)> onError);

  const std::shared_ptr<channel::Connection> connection_;
  const std::shared_ptr<RelaySinkReceiver> sink_;
};

}  // namespace vek::ear

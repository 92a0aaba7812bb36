/*
 * Plays the helper's end of the relay connection for tests. Each request first records its caller
 * and copies the scripted answers under the lock, then replies outside it. The remembered caller
 * is what push and cutCaller act on, so both do nothing until a first request has arrived.
 */
#include "ear/testing/fake_relay_helper.h"

#include "ear/relay/relay_contract.h"
#include "ear/relay/relay_interfaces.h"

namespace vek::ear::testing {

bool FakeRelayHelper::shouldAcceptNewConnection(channel::Listener&, const std::shared_ptr<channel::Connection>& connection) {
  connection->setExportedInterface(VEKEarRelayService::interface());
  connection->setRemoteObjectInterface(VEKEarRelaySink::interface());
  // shared_from_this needs the helper to be owned by a shared_ptr already. Interfaces and object
  // are set before resume, so no message can arrive on a half-configured connection.
  connection->setExportedObject(shared_from_this());
  connection->resume();
  return true;
}

void FakeRelayHelper::receive(channel::Invocation invocation, channel::Reply reply) {
  Start start;
  std::uint32_t received = 0;
  std::uint32_t dropped = 0;
  {
    const std::lock_guard lock(mutex_);
    // Recorded before the drop check, so a test can still push to or cut a caller whose requests
    // go unanswered.
    caller_ = channel::Connection::currentConnection();
    if (dropRequests_) return;
    start = start_;
    received = received_;
    dropped = dropped_;
  }
  if (invocation.selector == VEKEarRelayService::startRelay) {
    reply({start.ok, channel::optionalText(start.message)});
    // Runs after the reply and without the lock: the callback may call push or cutCaller, which
    // take the same non-recursive mutex.
    if (start.then) start.then(*this);
  } else if (invocation.selector == VEKEarRelayService::stopRelay) {
    reply({});
    stopped.add();
  } else if (invocation.selector == VEKEarRelayService::relayCounters) {
    reply({received, dropped});
  } else if (invocation.selector == VEKEarRelayService::protocolVersion) {
    reply({VEKEarHelperContract::protocolVersion});
  }
}

void FakeRelayHelper::setStart(Start start) {
  const std::lock_guard lock(mutex_);
  start_ = std::move(start);
}

void FakeRelayHelper::setDropRequests(bool drop) {
  const std::lock_guard lock(mutex_);
  dropRequests_ = drop;
}

void FakeRelayHelper::setCounters(std::uint32_t received, std::uint32_t dropped) {
  const std::lock_guard lock(mutex_);
  received_ = received;
  dropped_ = dropped;
}

void FakeRelayHelper::push(std::string_view selector, channel::Value argument) {
  std::shared_ptr<channel::Connection> to;
  {
    const std::lock_guard lock(mutex_);
    to = caller_;
  }
  if (to) to->remoteObjectProxy().send(std::string(selector), {std::move(argument)});
}

void FakeRelayHelper::cutCaller() {
  std::shared_ptr<channel::Connection> to;
  {
    const std::lock_guard lock(mutex_);
    to = caller_;
  }
  // Invalidated outside the lock, so handlers that call back into this object cannot deadlock on
  // it.
  if (to) to->invalidate();
}

}  // namespace vek::ear::testing

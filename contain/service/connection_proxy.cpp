/*
 * Turns each incoming message into a service call that carries the caller's identity, read from
 * the connection at that moment.
 */
#include "contain/service/connection_proxy.h"

#include "contain/service/contain_helper_service.h"
#include "contain/service/contain_kill_service.h"

namespace vek::contain {

void ConnectionProxy::receive(channel::Invocation invocation, channel::Reply reply) {
  dispatch(std::move(invocation), [reply = std::move(reply)](std::vector<channel::Value> values) { reply(std::move(values)); });
}

void ConnectionProxy::dispatch(channel::Invocation invocation, const Answer& reply) {
  // Once the connection is gone the uid falls back to 0, which is also root's, so only
  // `callerConnected` tells the two apart.
  const auto connection = connection_.lock();
  const VEKContainKillService::Call call{
      .service = service_.lock(),
      .callerConnected = connection != nullptr,
      .callerPID = connection ? connection->processIdentifier() : -1,
      .uid = connection ? connection->effectiveUserIdentifier() : 0,
  };
  VEKContainKillService::dispatch(call, invocation.selector, std::move(invocation.arguments), reply);
}

}  // namespace vek::contain

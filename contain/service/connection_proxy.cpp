/*
 * Turns each message into one call on the service and the outcome into the list of values the
 * sender expects. The version is answered before either end is looked at; for the rest, the
 * service and the connection are locked once and the caller's ids come from that connection. Each
 * kind of message has its own answer for a missing end, in the shape of its normal reply. A branch
 * that has answered or handed over the reply does nothing more, which keeps it to one answer.
 */
#include "contain/service/connection_proxy.h"

#include "contain/service/contain_contract.h"
#include "contain/service/contain_helper_service.h"
#include "contain/service/contain_kill_service.h"

namespace vek::contain {

namespace {

using channel::Value;

// Throws when the value holds another type, so it relies on the interface check made before the
// message arrives here.
std::string textOf(const Value& value) { return std::get<std::string>(value); }

// Keeps its own copy of the reply, because the service may call back after dispatch has returned
// and the reference is gone. The order is fixed: outcome first, then message.
VEKContainHelperService::OKReply okReply(const ConnectionProxy::Answer& reply) {
  return [reply](bool ok, std::string message) { reply({Value(ok), Value(std::move(message))}); };
}

}  // namespace

void ConnectionProxy::receive(channel::Invocation invocation, channel::Reply reply) {
  dispatch(std::move(invocation), [reply = std::move(reply)](std::vector<Value> values) { reply(std::move(values)); });
}

void ConnectionProxy::dispatch(channel::Invocation invocation, const Answer& reply) {
  namespace Kill = VEKContainKillService;
  const std::string& selector = invocation.selector;
  auto& arguments = invocation.arguments;
  if (selector == Kill::protocolVersion) {
    reply({Value(VEKContainContract::protocolVersion)});
    return;
  }
  const auto service = service_.lock();
  const auto connection = connection_.lock();
  const std::int32_t callerPID = connection ? connection->processIdentifier() : -1;
  const std::uint32_t uid = connection ? connection->effectiveUserIdentifier() : 0;

  if (selector == Kill::closeListener) {
    if (!service) {
      reply({Value(static_cast<std::int64_t>(VEKContainResult::error)), Value(std::string("service gone"))});
      return;
    }
    // Arguments are read by position and exact type, so both must follow the interface: a 64-bit
    // port read as 32 bits would throw.
    service->handle({.ip = textOf(arguments[0]),
                     .port = std::get<std::int64_t>(arguments[1]),
                     .pid = std::get<std::int32_t>(arguments[2]),
                     .expectedPath = textOf(arguments[3]),
                     .startSec = std::get<std::int64_t>(arguments[4]),
                     .startUsec = std::get<std::int32_t>(arguments[5]),
                     .callerPID = callerPID},
                    [reply](std::int64_t result, std::string message) { reply({Value(result), Value(std::move(message))}); });
    return;
  }
  if (selector == Kill::quarantineSync) {
    if (!service || !connection) {
      reply({Value(std::string("{}"))});
      return;
    }
    service->doSync(callerPID, [reply](std::string state) { reply({Value(std::move(state))}); });
    return;
  }
  // Every other message changes something and needs both ends.
  if (!service || !connection) {
    okReply(reply)(false, "service gone");
    return;
  }
  if (selector == Kill::witnessCommit) {
    service->witness(uid, textOf(arguments[0]), std::get<std::uint64_t>(arguments[1]), std::get<bool>(arguments[2]),
                     callerPID, okReply(reply));
  } else if (selector == Kill::witnessCommitChain) {
    service->witnessChain(uid, textOf(arguments[0]), std::get<std::uint64_t>(arguments[1]), textOf(arguments[2]),
                          textOf(arguments[3]), callerPID, okReply(reply));
  } else if (selector == Kill::isolateHost) {
    service->doIsolate(textOf(arguments[0]), std::get<std::int64_t>(arguments[1]), uid, callerPID, okReply(reply));
  } else if (selector == Kill::releaseHost) {
    service->doReleaseHost(callerPID, "released", okReply(reply));
  } else if (selector == Kill::quarantine) {
    service->doQuarantine(textOf(arguments[0]), textOf(arguments[1]), std::get<std::int64_t>(arguments[2]), uid,
                          callerPID, okReply(reply));
  } else if (selector == Kill::releaseQuarantine) {
    service->doRelease(textOf(arguments[0]), textOf(arguments[1]), callerPID, okReply(reply));
  } else {
    // The interface lets nothing else through; a message it adds later is refused.
    okReply(reply)(false, "not supported by this helper");
  }
}

}  // namespace vek::contain

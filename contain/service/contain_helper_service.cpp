#include "contain/service/contain_helper_service.h"

#include <mutex>
#include <utility>

#include "contain/service/connection_proxy.h"
#include "contain/service/contain_contract.h"
#include "contain/service/contain_event.h"
#include "contain/service/contain_kill_service.h"

namespace vek::contain {

std::shared_ptr<VEKContainHelperService> VEKContainHelperService::create(std::optional<std::string> requirement,
                                                                         Environment environment,
                                                                         std::unique_ptr<ContainRateLimiter> limiter) {
  return std::shared_ptr<VEKContainHelperService>(
      new VEKContainHelperService(std::move(requirement), std::move(environment), std::move(limiter)));
}

VEKContainHelperService::VEKContainHelperService(std::optional<std::string> requirement, Environment environment,
                                                 std::unique_ptr<ContainRateLimiter> limiter)
    : requirement_(std::move(requirement)), env_(std::move(environment)), limiter_(std::move(limiter)) {}

VEKContainHelperService::~VEKContainHelperService() = default;

bool VEKContainHelperService::shouldAcceptNewConnection(channel::Listener&,
                                                        const std::shared_ptr<channel::Connection>& connection) {
  if (!requirement_ || !VEKContainSigning::parses(*requirement_)) {
    (void)env_.audit(ContainEvent::line("reject-connection", connection->processIdentifier(), "no valid client requirement"));
    return false;
  }
  connection->setCodeSigningRequirement(*requirement_);
  connection->setExportedInterface(VEKContainKillService::interface());
  connection->setExportedObject(std::make_shared<ConnectionProxy>(weak_from_this(), connection));
  connection->resume();
  return true;
}

void VEKContainHelperService::enqueue(std::function<void()> task) { queue_.async(std::move(task)); }

void VEKContainHelperService::drain() {
  if (!queue_.isCurrent()) queue_.sync([] {});
}

void VEKContainHelperService::closeListener(CloseListenerRequest request, CloseReply reply) {
  request.callerPID = -1;
  handle(std::move(request), std::move(reply));
}

void VEKContainHelperService::protocolVersion(const VersionReply& reply) const { reply(VEKContainContract::protocolVersion); }

void VEKContainHelperService::refuseWithoutCaller(const OKReply& reply) const { reply(false, "no caller identity"); }

void VEKContainHelperService::quarantineSync(const TextReply& reply) const { reply("{}"); }

void VEKContainHelperService::handle(CloseListenerRequest request, CloseReply reply) {
  enqueue([self = shared_from_this(), request = std::move(request), reply = std::move(reply)] {
    const ContainDecision decision = self->decide(request);
    reply(static_cast<std::int64_t>(decision.result), decision.message);
  });
}

void VEKContainHelperService::witness(std::uint32_t, std::string, std::uint64_t, bool, std::int32_t, OKReply reply) {
  enqueue([reply = std::move(reply)] { reply(false, "witness not writable"); });
}

void VEKContainHelperService::witnessChain(std::uint32_t, std::string, std::uint64_t, std::string, std::string,
                                           std::int32_t, OKReply reply) {
  enqueue([reply = std::move(reply)] { reply(false, "witness not writable"); });
}

ContainDecision VEKContainHelperService::decide(const CloseListenerRequest& request) {
  return contain::decide(env_, *limiter_, request);
}

}  // namespace vek::contain

/*
 * Turns requests into tasks on one serial queue and answers them from there through the reply
 * passed in. A queued request holds a shared pointer to the service, which therefore lives until
 * the task has run. Isolation, quarantine and close-listener tasks hand the environment to a rule
 * function and pass on its answer; witness commits load the store, apply the change, and let
 * settleWitness write it before success is answered.
 */
#include "contain/service/contain_helper_service.h"

#include <mutex>
#include <utility>

#include "contain/isolation/isolation_operations.h"
#include "contain/quarantine/quarantine_operations.h"
#include "contain/service/connection_proxy.h"
#include "contain/service/contain_contract.h"
#include "contain/service/contain_event.h"
#include "contain/service/damaged_state.h"
#include "contain/service/contain_kill_service.h"
#include "contain/terminate/contain_paths.h"
#include "contain/terminate/contain_text.h"

namespace vek::contain {

// The private constructor makes this the way in, so the object is owned by a shared_ptr from the
// start, as shared_from_this and weak_from_this require. make_shared could not reach that
// constructor, hence the plain new.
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
  // Checked for each connection, so that a missing or unparsable requirement turns everyone away
  // instead of letting callers in unchecked.
  if (!requirement_ || !VEKContainSigning::parses(*requirement_)) {
    logRefusal(connection->processIdentifier(), connection->effectiveUserIdentifier(), "no valid client requirement");
    return false;
  }
  // The requirement, interface and object are set before resume, so that no request is served on a
  // connection that lacks one of them.
  connection->setCodeSigningRequirement(*requirement_);
  connection->setExportedInterface(VEKContainKillService::interface());
  // The proxy is given a weak pointer to the service, so that an open connection need not keep the
  // service alive.
  connection->setExportedObject(std::make_shared<ConnectionProxy>(weak_from_this(), connection));
  connection->resume();
  return true;
}

void VEKContainHelperService::peerRefused(const channel::PeerIdentity& caller, const std::string& reason) {
  logRefusal(caller.pid, caller.uid, "caller refused: " + reason);
}

void VEKContainHelperService::logRefusal(std::int32_t callerPID, std::uint32_t uid, const std::string& detail) {
  // Counted before any sink is written: a flood of callers fills no log.
  if (const auto line = refusals_.refuse(callerPID, uid, detail)) {
    (void)env_.audit(ContainEvent::line("reject-connection", line->caller, line->detail));
  }
}

void VEKContainHelperService::flushRefusals() {
  for (const auto& line : refusals_.flush()) {
    (void)env_.audit(ContainEvent::line("reject-connection", line.caller, line.detail));
  }
}

// The task is added before its queue step. The other way round, the step could run first, find
// nothing, and leave the task without a step. With three tasks from one caller and one from
// another, four steps run, and turns_ chooses which task each one takes.
void VEKContainHelperService::enqueue(std::int32_t callerPID, std::function<void()> task) {
  turns_->add(callerPID, std::move(task));
  // One step of the queue for each task added: the step runs whichever caller's
  // turn it is, so everything queued before a drain has run when it returns.
  queue_.async([turns = turns_] {
    if (const auto next = turns->next()) next();
  });
}

void VEKContainHelperService::drain() {
  // The empty block runs after the steps queued before it. On the queue itself a synchronous wait
  // would never end, so there the call returns at once without waiting. A task that queues another
  // during the wait, as an expired isolation does, may see that one run after drain has returned.
  if (!queue_.isCurrent()) queue_.sync([] {});
}

void VEKContainHelperService::closeListener(CloseListenerRequest request, CloseReply reply) {
  // Overwrites whatever pid the request carries, so that a caller cannot name its own.
  request.callerPID = -1;
  handle(std::move(request), std::move(reply));
}

void VEKContainHelperService::protocolVersion(const VersionReply& reply) const { reply(VEKContainContract::protocolVersion); }

void VEKContainHelperService::refuseWithoutCaller(const OKReply& reply) const { reply(false, "no caller identity"); }

// Answers an empty object at once, without the queue or the quarantine file; doSync is what
// reports the real state.
void VEKContainHelperService::quarantineSync(const TextReply& reply) const { reply("{}"); }

void VEKContainHelperService::handle(CloseListenerRequest request, CloseReply reply) {
  // Copied out first, because the call below moves the request into the closure and the order in
  // which arguments are evaluated is not fixed.
  const std::int32_t caller = request.callerPID;
  enqueue(caller, [self = shared_from_this(), request = std::move(request), reply = std::move(reply)] {
    const ContainDecision decision = self->decide(request);
    reply(static_cast<std::int64_t>(decision.result), decision.message);
  });
}

namespace {

// Changes A to Z only, whatever the locale, and leaves other bytes alone: "AB12" becomes "ab12".
std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// "uid=<uid> lineage=<first 36 characters>", how the log names a commit's lineage.
std::string lineageText(std::uint32_t uid, const std::string& lineage) {
  return "uid=" + std::to_string(uid) + " lineage=" + ContainText::firstCharacters(lineage, 36);
}

}  // namespace

// Loading, checking, writing and answering happen in one task, so no other commit can come between
// the read and the write. The store is read from the file each time; no copy is kept in memory.
void VEKContainHelperService::witness(std::uint32_t uid, std::string lineage, std::uint64_t generation, bool retire,
                                      std::int32_t callerPID, OKReply reply) {
  enqueue(callerPID, [self = shared_from_this(), uid, lineage = std::move(lineage), generation, retire, callerPID,
           reply = std::move(reply)] {
    auto store = self->witnessStore(callerPID);
    // The store is moved into apply and must not be used afterwards. A store that could not be
    // loaded becomes a Refused outcome, so it is logged and answered like a refused commit.
    const auto outcome = store ? ContainWitness::apply(*std::move(store), uid, lineage, generation, retire)
                               : ContainWitness::Refused{store.error()};
    // On false the reply has already been called; going on would answer twice.
    if (!self->settleWitness(outcome, uid, lineage, generation, callerPID, reply)) return;
    // Reached only once the new store is written, so the log does not report a retirement that
    // failed to reach the file.
    if (retire) {
      (void)self->env_.audit(ContainEvent::line("witness-retire", callerPID, lineageText(uid, lineage)));
      reply(true, "retired");
    } else {
      reply(true, "gen " + std::to_string(generation));
    }
  });
}

void VEKContainHelperService::witnessChain(std::uint32_t uid, std::string lineage, std::uint64_t generation,
                                           std::string root, std::string prev, std::int32_t callerPID, OKReply reply) {
  // Both texts are lowered before they are queued, so applyChain sees one spelling however the
  // caller wrote them.
  enqueue(callerPID, [self = shared_from_this(), uid, lineage = std::move(lineage), generation, root = lowered(std::move(root)),
           prev = lowered(std::move(prev)), callerPID, reply = std::move(reply)] {
    auto store = self->witnessStore(callerPID);
    const auto outcome = store ? ContainWitness::applyChain(*std::move(store), uid, lineage, generation, root, prev)
                               : ContainWitness::Refused{store.error()};
    if (!self->settleWitness(outcome, uid, lineage, generation, callerPID, reply)) return;
    reply(true, "gen " + std::to_string(generation) + " chained");
  });
}

base::Expected<WitnessStore, std::string> VEKContainHelperService::witnessStore(std::int32_t callerPID) const {
  const auto bytes = env_.readWitness();
  if (auto problem = stateFileProblem("witness store", bytes, ContainWitness::maxFileBytes)) {
    return base::Unexpected(*std::move(problem));
  }
  // Other read errors have returned above, so what is left here is ENOENT: no file yet, and a
  // first commit may start from an empty store.
  if (!bytes) return WitnessStore{};
  if (auto store = ContainWitness::decode(*bytes)) return *std::move(store);
  // Starting empty would let every lineage go back to any generation.
  const std::string path(ContainPaths::witness);
  return base::Unexpected(DamagedState::refusal(DamagedState::keepAside(env_, path, callerPID).text, path));
}

bool VEKContainHelperService::settleWitness(const ContainWitness::Outcome& outcome, std::uint32_t uid,
                                            const std::string& lineage, std::uint64_t generation,
                                            std::int32_t callerPID, const OKReply& reply) const {
  if (const auto* refused = std::get_if<ContainWitness::Refused>(&outcome)) {
    (void)env_.audit(ContainEvent::line(
        "witness-refused", callerPID,
        lineageText(uid, lineage) + " gen=" + std::to_string(generation) + " :: " + refused->text));
    reply(false, refused->text);
    return false;
  }
  // Refused has been handled, so Ok is expected; a further alternative added to Outcome would make
  // this get throw.
  const auto bytes = ContainWitness::encode(std::get<ContainWitness::Ok>(outcome).store);
  // When encoding or writing fails, the new store is dropped, and the next commit starts again
  // from what the file holds.
  if (!bytes || !env_.writeWitness(*bytes)) {
    reply(false, "witness not writable");
    return false;
  }
  return true;
}

void VEKContainHelperService::doIsolate(std::string allow, std::int64_t minutes, std::uint32_t uid,
                                        std::int32_t callerPID, OKReply reply) {
  enqueue(callerPID, [self = shared_from_this(), allow = std::move(allow), minutes, uid, callerPID, reply = std::move(reply)] {
    // The operation returns its answer instead of calling the reply, so the reply is called in one
    // place, after the work is done.
    const auto answer = IsolationOperations::isolate(self->env_, allow, minutes, uid, callerPID);
    reply(answer.ok, answer.text);
  });
}

void VEKContainHelperService::doReleaseHost(std::int32_t callerPID, std::string why, OKReply reply) {
  enqueue(callerPID, [self = shared_from_this(), callerPID, why = std::move(why), reply = std::move(reply)] {
    const auto answer = IsolationOperations::release(self->env_, callerPID, why);
    reply(answer.ok, answer.text);
  });
}

void VEKContainHelperService::isolationHeartbeat() {
  // Queued as caller 0, so the timer's check takes its turn among the callers' tasks. Calling
  // doReleaseHost from inside the task only queues more work and cannot block the queue on itself.
  enqueue(0, [self = shared_from_this()] {
    // The release runs as a step of its own, after whatever was queued meanwhile.
    if (IsolationOperations::heartbeat(self->env_)) self->doReleaseHost(0, "expired", [](bool, const std::string&) {});
  });
}

void VEKContainHelperService::doQuarantine(std::string ip, std::string mac, std::int64_t hours, std::uint32_t uid,
                                           std::int32_t callerPID, OKReply reply) {
  enqueue(callerPID, [self = shared_from_this(), ip = std::move(ip), mac = std::move(mac), hours, uid, callerPID,
           reply = std::move(reply)] {
    // The address, hardware address and hours arrive here just as the caller gave them; nothing on
    // this path has checked them.
    const auto answer = QuarantineOperations::quarantine(self->env_, ip, mac, hours, uid, callerPID);
    reply(answer.ok, answer.text);
  });
}

void VEKContainHelperService::doRelease(std::string ip, std::string mac, std::int32_t callerPID, OKReply reply) {
  enqueue(callerPID, [self = shared_from_this(), ip = std::move(ip), mac = std::move(mac), callerPID, reply = std::move(reply)] {
    const auto answer = QuarantineOperations::release(self->env_, ip, mac, callerPID);
    reply(answer.ok, answer.text);
  });
}

// The reply has no ok flag, unlike those of quarantine and release, so the text is all the caller
// learns.
void VEKContainHelperService::doSync(std::int32_t callerPID, TextReply reply) {
  enqueue(callerPID, [self = shared_from_this(), callerPID, reply = std::move(reply)] {
    reply(QuarantineOperations::sync(self->env_, callerPID));
  });
}

void VEKContainHelperService::quarantineHeartbeat() {
  // The reply does nothing but must exist: doSync calls it unconditionally, and an empty
  // std::function would throw.
  doSync(0, [](const std::string&) {});
}

ContainDecision VEKContainHelperService::decide(const CloseListenerRequest& request) {
  // The qualifier is needed, because inside the class plain decide finds this member and hides the
  // free function. The limiter is dereferenced without a test, so create must be given one.
  return contain::decide(env_, *limiter_, request);
}

}  // namespace vek::contain

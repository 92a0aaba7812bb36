// VEKContainHelperService: the containment helper's one service object. It
// decides which connections to accept (each gets a ConnectionProxy that attaches
// the caller's identity to its requests), and runs every request on one serial
// work queue, "com.vek.contain.helper.serial", one at a time: the rate limiter,
// the state files and every Environment operation are touched only there, so no
// other lock exists.
//
// Called directly rather than through a proxy, a request carries no caller
// identity: a close-listener request is decided with caller pid -1, the version
// and the quarantine state are answered, every other request is refused with "no
// caller identity".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/expected.h"
#include "base/serial_queue.h"
#include "channel/listener.h"
#include "contain/service/contain_environment.h"
#include "contain/service/fair_turns.h"
#include "channel/refusal_tally.h"
#include "contain/terminate/contain_decision.h"
#include "contain/terminate/contain_rate_limiter.h"
#include "contain/witness/contain_witness.h"

namespace vek::contain {

class VEKContainHelperService final : public channel::ListenerDelegate,
                                      public std::enable_shared_from_this<VEKContainHelperService> {
 public:
  using CloseReply = std::function<void(std::int64_t result, std::string message)>;
  using OKReply = std::function<void(bool ok, std::string message)>;
  using VersionReply = std::function<void(std::int64_t version)>;
  using TextReply = std::function<void(std::string text)>;

  static constexpr std::string_view queueLabel = "com.vek.contain.helper.serial";

  // `requirement`: what callers' code must satisfy; none refuses every caller.
  [[nodiscard]] static std::shared_ptr<VEKContainHelperService> create(std::optional<std::string> requirement,
                                                                       Environment environment,
                                                                       std::unique_ptr<ContainRateLimiter> limiter);
  ~VEKContainHelperService() override;

  // Accepts a caller only while the requirement parses: attaches it, exports a
  // ConnectionProxy; otherwise logs "reject-connection" and refuses.
  bool shouldAcceptNewConnection(channel::Listener& listener, const std::shared_ptr<channel::Connection>& connection) override;

  // Logs a caller the channel turned away (its user, its code, the limits), as
  // "reject-connection" with the reason: every refusal audited, though only one
  // line per user and reason a minute is written, with the count of the others.
  void peerRefused(const channel::PeerIdentity& caller, const std::string& reason);
  // Writes the counts of refusals not yet told whose minute is over: the
  // heartbeat's, every minute.
  void flushRefusals();

  // The messages as the service answers them directly, without caller identity.
  void closeListener(CloseListenerRequest request, CloseReply reply);
  void protocolVersion(const VersionReply& reply) const;
  void refuseWithoutCaller(const OKReply& reply) const;
  void quarantineSync(const TextReply& reply) const;

  // Queues the decision; the reply is called from the queue.
  void handle(CloseListenerRequest request, CloseReply reply);
  // The decision itself; on the queue only.
  [[nodiscard]] ContainDecision decide(const CloseListenerRequest& request);

  // Queue the witness commits of user `uid` for the caller `callerPID`.
  void witness(std::uint32_t uid, std::string lineage, std::uint64_t generation, bool retire, std::int32_t callerPID,
               OKReply reply);
  void witnessChain(std::uint32_t uid, std::string lineage, std::uint64_t generation, std::string root, std::string prev,
                    std::int32_t callerPID, OKReply reply);

  // Host isolation: isolate (or renew) for `minutes` keeping the raw `allow`
  // list reachable; end it, logging and answering `why`; the heartbeat's expiry
  // check, which ends a due isolation with why "expired" and caller 0.
  void doIsolate(std::string allow, std::int64_t minutes, std::uint32_t uid, std::int32_t callerPID, OKReply reply);
  void doReleaseHost(std::int32_t callerPID, std::string why, OKReply reply);
  void isolationHeartbeat();

  // Device quarantine: quarantine (or renew), release, sync (answering the state
  // JSON); the heartbeat is a sync with caller 0 and no one to answer.
  void doQuarantine(std::string ip, std::string mac, std::int64_t hours, std::uint32_t uid, std::int32_t callerPID,
                    OKReply reply);
  void doRelease(std::string ip, std::string mac, std::int32_t callerPID, OKReply reply);
  void doSync(std::int32_t callerPID, TextReply reply);
  void quarantineHeartbeat();

  // Runs `task`, done for the caller `callerPID` (0: the helper's own work), on the
  // serial work queue, in that caller's turn (FairTurns).
  void enqueue(std::int32_t callerPID, std::function<void()> task);
  // Waits until everything queued so far has run: for the program's way out and tests.
  void drain();

  [[nodiscard]] const Environment& environment() const { return env_; }

 private:
  VEKContainHelperService(std::optional<std::string> requirement, Environment environment,
                          std::unique_ptr<ContainRateLimiter> limiter);
  // The witness file's store, empty without a file; the refusal when the file
  // was not read, or does not decode (it is then kept aside): starting empty
  // would let every lineage go back to any generation.
  [[nodiscard]] base::Expected<WitnessStore, std::string> witnessStore(std::int32_t callerPID) const;
  // Logs and answers a refusal, or writes the new store and answers a failed
  // write; true when the commit is in place and still to be answered.
  bool settleWitness(const ContainWitness::Outcome& outcome, std::uint32_t uid, const std::string& lineage,
                     std::uint64_t generation, std::int32_t callerPID, const OKReply& reply) const;

  // Logs one "reject-connection" for a refused caller, within the tally's limit.
  void logRefusal(std::int32_t callerPID, std::uint32_t uid, const std::string& detail);

  const std::optional<std::string> requirement_;
  channel::RefusalTally refusals_;
  const Environment env_;
  std::unique_ptr<ContainRateLimiter> limiter_;
  // Shared with the queue's tasks, which may outlive the service.
  const std::shared_ptr<FairTurns> turns_ = std::make_shared<FairTurns>();
  base::SerialQueue queue_{std::string(queueLabel)};
};

}  // namespace vek::contain

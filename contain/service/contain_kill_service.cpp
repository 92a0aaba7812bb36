#include "contain/service/contain_kill_service.h"

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "contain/service/contain_contract.h"
#include "contain/service/contain_helper_service.h"

namespace vek::contain::VEKContainKillService {

namespace {

using channel::ArgumentType;
using channel::Value;
using channel::ValueType;

// The wire type of each C++ type a handler takes.
template <typename T>
constexpr ArgumentType typeOf() {
  if constexpr (std::is_same_v<T, std::string>) {
    return {ValueType::text, false};
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return {ValueType::int32, false};
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return {ValueType::int64, false};
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return {ValueType::uint64, false};
  } else {
    static_assert(std::is_same_v<T, bool>, "a type the wire has no argument type for");
    return {ValueType::boolean, false};
  }
}

const std::vector<ArgumentType> okMessage = {typeOf<bool>(), typeOf<std::string>()};

VEKContainHelperService::OKReply okReply(const Answer& answer) {
  return [answer](bool ok, std::string message) { answer({Value(ok), Value(std::move(message))}); };
}

// One row of the table. `run` takes the arguments as the typed values `arguments`
// names; `whenGone` is the answer without what the message needs: the service, and
// for a message that changes something the caller's connection too.
struct Message {
  std::string_view selector;
  std::vector<ArgumentType> arguments;
  std::vector<ArgumentType> reply;
  enum class Needs : std::uint8_t { nothing, service, serviceAndCaller } needs;
  std::vector<Value> whenGone;
  std::function<void(const Call&, std::vector<Value>&, const Answer&)> run;
};

// A row whose handler takes `Args...`: the argument types are those of the
// handler, and the values reach it by type.
template <typename... Args, typename Handler>
Message row(std::string_view selector, std::vector<ArgumentType> reply, Message::Needs needs,
            std::vector<Value> whenGone, Handler handler) {
  return {.selector = selector,
          .arguments = {typeOf<Args>()...},
          .reply = std::move(reply),
          .needs = needs,
          .whenGone = std::move(whenGone),
          .run = [handler](const Call& call, std::vector<Value>& values, const Answer& answer) {
            [&]<std::size_t... I>(std::index_sequence<I...>) {
              handler(call, answer, std::get<Args>(std::move(values[I]))...);
            }(std::index_sequence_for<Args...>{});
          }};
}

const std::vector<Message>& table() {
  using Needs = Message::Needs;
  const std::vector<Value> goneOK = {Value(false), Value(std::string("service gone"))};
  static const std::vector<Message> messages = {
      row<std::string, std::int64_t, std::int32_t, std::string, std::int64_t, std::int32_t>(
          closeListener, {typeOf<std::int64_t>(), typeOf<std::string>()}, Needs::service,
          {Value(static_cast<std::int64_t>(VEKContainResult::error)), Value(std::string("service gone"))},
          [](const Call& call, const Answer& answer, std::string ip, std::int64_t port, std::int32_t pid,
             std::string path, std::int64_t startSec, std::int32_t startUsec) {
            call.service->handle({.ip = std::move(ip),
                                  .port = port,
                                  .pid = pid,
                                  .expectedPath = std::move(path),
                                  .startSec = startSec,
                                  .startUsec = startUsec,
                                  .callerPID = call.callerPID},
                                 [answer](std::int64_t result, std::string message) {
                                   answer({Value(result), Value(std::move(message))});
                                 });
          }),
      row<>(protocolVersion, {typeOf<std::int64_t>()}, Needs::nothing, {},
            [](const Call&, const Answer& answer) { answer({Value(VEKContainContract::protocolVersion)}); }),
      row<std::string, std::uint64_t, bool>(
          witnessCommit, okMessage, Needs::serviceAndCaller, goneOK,
          [](const Call& call, const Answer& answer, std::string lineage, std::uint64_t generation, bool retire) {
            call.service->witness(call.uid, std::move(lineage), generation, retire, call.callerPID, okReply(answer));
          }),
      row<std::string, std::uint64_t, std::string, std::string>(
          witnessCommitChain, okMessage, Needs::serviceAndCaller, goneOK,
          [](const Call& call, const Answer& answer, std::string lineage, std::uint64_t generation, std::string root,
             std::string prev) {
            call.service->witnessChain(call.uid, std::move(lineage), generation, std::move(root), std::move(prev),
                                       call.callerPID, okReply(answer));
          }),
      row<std::string, std::int64_t>(
          isolateHost, okMessage, Needs::serviceAndCaller, goneOK,
          [](const Call& call, const Answer& answer, std::string allow, std::int64_t minutes) {
            call.service->doIsolate(std::move(allow), minutes, call.uid, call.callerPID, okReply(answer));
          }),
      row<>(releaseHost, okMessage, Needs::serviceAndCaller, goneOK,
            [](const Call& call, const Answer& answer) {
              call.service->doReleaseHost(call.callerPID, "released", okReply(answer));
            }),
      row<std::string, std::string, std::int64_t>(
          quarantine, okMessage, Needs::serviceAndCaller, goneOK,
          [](const Call& call, const Answer& answer, std::string ip, std::string mac, std::int64_t hours) {
            call.service->doQuarantine(std::move(ip), std::move(mac), hours, call.uid, call.callerPID, okReply(answer));
          }),
      row<std::string, std::string>(
          releaseQuarantine, okMessage, Needs::serviceAndCaller, goneOK,
          [](const Call& call, const Answer& answer, std::string ip, std::string mac) {
            call.service->doRelease(std::move(ip), std::move(mac), call.callerPID, okReply(answer));
          }),
      row<>(quarantineSync, {typeOf<std::string>()}, Needs::serviceAndCaller, {Value(std::string("{}"))},
            [](const Call& call, const Answer& answer) {
              call.service->doSync(call.callerPID, [answer](std::string state) { answer({Value(std::move(state))}); });
            }),
  };
  return messages;
}

}  // namespace

channel::Interface interface() {
  channel::Interface made{.name = std::string(name), .methods = {}};
  for (const auto& message : table()) {
    made.methods.push_back(
        {.selector = std::string(message.selector), .arguments = message.arguments, .reply = message.reply});
  }
  return made;
}

std::vector<std::string_view> allowedServiceSelectors() {
  std::vector<std::string_view> selectors;
  for (const auto& message : table()) selectors.push_back(message.selector);
  return selectors;
}

void dispatch(const Call& call, std::string_view selector, std::vector<Value> arguments, const Answer& answer) {
  for (const auto& message : table()) {
    if (message.selector != selector) continue;
    const bool present = message.needs == Message::Needs::nothing ||
                         (call.service && (message.needs == Message::Needs::service || call.callerConnected));
    if (!present) {
      answer(message.whenGone);
      return;
    }
    message.run(call, arguments, answer);
    return;
  }
  // The interface lets nothing else through; a message it adds later is refused.
  okReply(answer)(false, "not supported by this helper");
}

}  // namespace vek::contain::VEKContainKillService

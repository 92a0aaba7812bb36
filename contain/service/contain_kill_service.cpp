/*
 * Builds the table of methods that the channel layer checks messages against. Each row pairs a
 * selector from the header with its argument types and its reply types, in order, so a row must
 * change together with the signature noted beside that selector.
 */
#include "contain/service/contain_kill_service.h"

#include <string>
#include <vector>

namespace vek::contain {

namespace {

using channel::ArgumentType;
using channel::ValueType;

constexpr ArgumentType text{ValueType::text, false};
constexpr ArgumentType int32{ValueType::int32, false};
constexpr ArgumentType int64{ValueType::int64, false};
constexpr ArgumentType uint64{ValueType::uint64, false};
constexpr ArgumentType boolean{ValueType::boolean, false};

channel::Method request(std::string_view selector, std::vector<ArgumentType> arguments, std::vector<ArgumentType> reply) {
  return {.selector = std::string(selector), .arguments = std::move(arguments), .reply = std::move(reply)};
}

}  // namespace

channel::Interface VEKContainKillService::interface() {
  // Shared by the six requests that answer (ok, message). It is passed by value, so each row gets
  // its own copy to move from.
  const std::vector<ArgumentType> okMessage = {boolean, text};
  // Inside this qualified definition, `name` finds the constant of the VEKContainKillService
  // namespace.
  return {.name = std::string(name),
          .methods = {
              request(closeListener, {text, int64, int32, text, int64, int32}, {int64, text}),
              request(protocolVersion, {}, {int64}),
              request(witnessCommit, {text, uint64, boolean}, okMessage),
              request(witnessCommitChain, {text, uint64, text, text}, okMessage),
              request(isolateHost, {text, int64}, okMessage),
              request(releaseHost, {}, okMessage),
              request(quarantine, {text, text, int64}, okMessage),
              request(releaseQuarantine, {text, text}, okMessage),
              request(quarantineSync, {}, {text}),
          }};
}

}  // namespace vek::contain

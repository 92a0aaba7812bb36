/*
 * Builds the message tables for both directions of the relay from the names in the header. The
 * argument and reply types listed here are what the connection checks messages against, so they
 * must change together with the code that sends and answers them.
 */
#include "ear/relay/relay_interfaces.h"

#include <string>

namespace vek::ear {

namespace {

using channel::ArgumentType;
using channel::Method;
using channel::ValueType;

Method request(std::string_view selector, std::vector<ArgumentType> reply) {
  return {.selector = std::string(selector), .arguments = {}, .reply = std::move(reply)};
}

// An absent reply marks a one-way message; stopRelay's empty reply list is still a reply, carrying
// no values.
Method oneWay(std::string_view selector, ArgumentType argument) {
  return {.selector = std::string(selector), .arguments = {argument}, .reply = std::nullopt};
}

}  // namespace

channel::Interface VEKEarRelayService::interface() {
  return {.name = std::string(name),
          .methods = {
              request(startRelay, {{ValueType::boolean, false}, {ValueType::text, true}}),
              request(stopRelay, {}),
              request(relayCounters, {{ValueType::uint32, false}, {ValueType::uint32, false}}),
              request(protocolVersion, {{ValueType::int64, false}}),
          }};
}

channel::Interface VEKEarRelaySink::interface() {
  return {.name = std::string(name),
          .methods = {
              oneWay(deliver, {ValueType::bytes, false}),
              oneWay(relayEnded, {ValueType::text, false}),
          }};
}

}  // namespace vek::ear

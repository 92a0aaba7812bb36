/*
 * Declares the test interface and answers its calls. receive() counts a message, then picks the
 * behaviour by selector: send the arguments back, park the reply, describe the caller, or record
 * one-way data. The mutex guards notes_ and held_, while the counters are atomics read without it.
 * Parked replies stay unanswered until releaseHeld() is called.
 */
#include "channel/testing/echo_service.h"

#include <utility>

namespace vek::channel::testing {

std::vector<ArgumentType> typedSlots() {
  return {{ValueType::boolean}, {ValueType::int32},         {ValueType::uint32}, {ValueType::int64},
          {ValueType::uint64},  {ValueType::text, true},    {ValueType::bytes}};
}

// An empty reply list and std::nullopt differ: hang declares a reply that carries no values, while
// note and deliver are one-way and declare none. The typed method uses typedSlots() for both
// directions, so its arguments can go back unchanged as the reply.
Interface echoInterface() {
  return Interface{
      .name = "VEKEchoService",
      .methods = {
          {.selector = std::string(echoSelector), .arguments = {{ValueType::text}}, .reply = {{{ValueType::text}}}},
          {.selector = std::string(typedSelector), .arguments = typedSlots(), .reply = typedSlots()},
          {.selector = std::string(hangSelector), .arguments = {}, .reply = std::vector<ArgumentType>{}},
          {.selector = std::string(whoamiSelector),
           .arguments = {},
           .reply = {{{ValueType::int32}, {ValueType::uint32}, {ValueType::boolean}}}},
          {.selector = std::string(noteSelector), .arguments = {{ValueType::text}}, .reply = std::nullopt},
          {.selector = std::string(deliverSelector), .arguments = {{ValueType::bytes}}, .reply = std::nullopt},
      }};
}

void EchoService::receive(Invocation invocation, Reply reply) {
  // Counted before the selector is examined, so a message that matches no branch still shows up in
  // received().
  ++received_;
  const std::string_view selector = invocation.selector;
  if (selector == echoSelector || selector == typedSelector) {
    reply(std::move(invocation.arguments));
  } else if (selector == hangSelector) {
    const std::lock_guard lock(mutex_);
    held_.push_back(std::move(reply));
  } else if (selector == whoamiSelector) {
    // Without a current connection, the process and user ids are both reported as 0.
    const auto connection = Connection::currentConnection();
    reply({connection ? connection->processIdentifier() : 0, connection ? connection->effectiveUserIdentifier() : 0u,
           activated_});
  } else if (selector == noteSelector) {
    const std::lock_guard lock(mutex_);
    notes_.push_back(std::get<std::string>(invocation.arguments.at(0)));
  } else if (selector == deliverSelector) {
    deliveredBytes_ += static_cast<std::int64_t>(std::get<Bytes>(invocation.arguments.at(0)).size());
  }
}

std::vector<std::string> EchoService::notes() const {
  const std::lock_guard lock(mutex_);
  return notes_;
}

void EchoService::releaseHeld() {
  std::vector<Reply> held;
  {
    const std::lock_guard lock(mutex_);
    held.swap(held_);
  }
  // Replies run after the lock is released, because one that led back into receive() or notes()
  // would block on the same non-recursive mutex. The swap also empties held_, so a second call
  // doesn't answer the same requests again.
  for (const Reply& reply : held) reply({});
}

}  // namespace vek::channel::testing

// FakeRelayHelper: a stand-in for the capture relay helper on the connection
// channel, for the tests of its clients. It answers the relay's requests as the
// test sets, or drops them, counts the stops, and lets the test push sink messages
// to, or cut, the caller it last heard from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/connection.h"
#include "channel/listener.h"
#include "channel/testing/test_support.h"

namespace vek::ear::testing {

class FakeRelayHelper final : public channel::ListenerDelegate,
                              public channel::ExportedObject,
                              public std::enable_shared_from_this<FakeRelayHelper> {
 public:
  // What a start answers, and what the helper does right after answering it.
  struct Start {
    bool ok = true;
    std::optional<std::string> message;
    std::function<void(FakeRelayHelper&)> then;
  };

  bool shouldAcceptNewConnection(channel::Listener&, const std::shared_ptr<channel::Connection>& connection) override;
  void receive(channel::Invocation invocation, channel::Reply reply) override;

  void setStart(Start start);
  void setDropRequests(bool drop);
  void setCounters(std::uint32_t received, std::uint32_t dropped);

  // One sink message to the last caller.
  void push(std::string_view selector, channel::Value argument);
  // Ends the last caller's connection, as a helper that went away.
  void cutCaller();

  channel::testing::Events stopped;

 private:
  std::mutex mutex_;
  Start start_;
  bool dropRequests_ = false;
  std::uint32_t received_ = 0;
  std::uint32_t dropped_ = 0;
  std::shared_ptr<channel::Connection> caller_;
};

}  // namespace vek::ear::testing

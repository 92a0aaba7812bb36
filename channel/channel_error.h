// ChannelError: why a message sent on a connection got no reply. It goes to the
// error handler of the proxy the message was sent through, in place of the reply.
#pragma once

#include <cstdint>
#include <string>

namespace vek::channel {

enum class ChannelErrorCode : std::uint32_t {
  interrupted = 1,   // the peer went away before answering; a client reconnects on its next message
  invalidated = 2,   // the connection has ended for good (invalidated by either side, or cut for a fault)
  unreachable = 3,   // no service listens under the name
  notSent = 4,       // the message does not match the remote interface or cannot be encoded, or the connection was never resumed
  notAnswered = 5,   // the peer dropped the request without replying
  replyRefused = 6,  // the peer's reply did not match its own interface
  remote = 7,        // the peer answered with an error code this side does not know
};

struct ChannelError {
  ChannelErrorCode code = ChannelErrorCode::invalidated;
  std::string description;  // a few words for people, shown as they are

  friend bool operator==(const ChannelError&, const ChannelError&) = default;
};

}  // namespace vek::channel

// A client that speaks the wire format over a bare socket, as a client written in
// another language would, and can send what no Connection ever would: the tool
// of the tests that feed a service malformed and foreign frames.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "channel/wire.h"

namespace vek::channel::testing {

// A socket connected to the service's socket file; inheritable across exec unless
// `closeOnExec`. Invalid when the connection fails. Nothing may be sent on it
// before awaitGreeting.
base::UniqueFd connectRaw(const std::filesystem::path& socketFile, bool closeOnExec = true);
// True once the service's greeting has arrived; false when it closed instead.
bool awaitGreeting(int fd);
// connectRaw, then awaitGreeting; invalid when either fails.
base::UniqueFd connectGreeted(const std::filesystem::path& socketFile, bool closeOnExec = true);

// Sends all of `bytes` without raising SIGPIPE; false when the peer is gone.
bool sendAll(int fd, std::span<const std::uint8_t> bytes);
bool sendMessage(int fd, const Message& message);
// Sends `bytes` in one piece with one SOL_SOCKET control message of `type`
// (SCM_RIGHTS, SCM_CREDENTIALS) carrying `data`, as a peer the rules refuse would.
bool sendWithControl(int fd, std::span<const std::uint8_t> bytes, int type, std::span<const std::uint8_t> data);

// The next whole message; none once the peer has closed the connection (or sent
// something that is not one).
std::optional<Message> readMessage(int fd);

// True once the peer has closed the connection, reading and dropping anything else.
bool waitForClose(int fd);

// The frame of one message.
std::vector<std::uint8_t> frameOf(const Message& message);

}  // namespace vek::channel::testing

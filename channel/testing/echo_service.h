// The echo interface and service the channel's tests, test peer program and
// benchmark talk over: every value type there, requests and one-way messages, a
// request that is never answered, and a request that tells the caller who it is.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "channel/connection.h"
#include "channel/interface.h"

namespace vek::channel::testing {

inline constexpr std::string_view echoSelector = "echo:reply:";            // (text) -> (text)
inline constexpr std::string_view typedSelector = "typed:reply:";          // every type -> the same values
inline constexpr std::string_view hangSelector = "hang:reply:";            // () -> (), never answered
inline constexpr std::string_view whoamiSelector = "whoami:reply:";        // () -> (int32 pid, uint32 euid, bool activated)
inline constexpr std::string_view noteSelector = "note:";                  // one-way (text)
inline constexpr std::string_view deliverSelector = "deliverWithBuffer:";  // one-way (bytes)

// Every argument type in order: bool, int32, uint32, int64, uint64, text?, bytes.
std::vector<ArgumentType> typedSlots();

Interface echoInterface();

class EchoService final : public ExportedObject {
 public:
  explicit EchoService(bool activated = false) : activated_(activated) {}

  void receive(Invocation invocation, Reply reply) override;

  // Messages that reached the service, of any selector.
  [[nodiscard]] std::int64_t received() const { return received_.load(); }
  [[nodiscard]] std::int64_t deliveredBytes() const { return deliveredBytes_.load(); }
  [[nodiscard]] std::vector<std::string> notes() const;
  // Answers every request held by hang:reply:, with nothing.
  void releaseHeld();

 private:
  const bool activated_;
  std::atomic<std::int64_t> received_{0};
  std::atomic<std::int64_t> deliveredBytes_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> notes_;
  std::vector<Reply> held_;
};

}  // namespace vek::channel::testing

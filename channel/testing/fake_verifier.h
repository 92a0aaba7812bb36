// A stand-in for the code check, for tests that are about the channel rather than
// about code identity: it accepts or refuses as told, and reports whatever
// executable identity the test sets, so that a test can "exec" a peer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <string>

#include "channel/peer_verifier.h"

namespace vek::channel::testing {

class FakeVerifier final : public PeerVerifier {
 public:
  explicit FakeVerifier(bool accepts = true) : accepts_(accepts) {}

  base::Expected<ExecutableIdentity, std::string> verify(std::string_view requirement, const PeerProcess&) override {
    ++verifications_;
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_.load()));
    const std::lock_guard lock(mutex_);
    lastRequirement_ = std::string(requirement);
    if (!accepts_) return base::Unexpected(std::string("refused by the test"));
    return executable_;
  }
  std::optional<ExecutableIdentity> executableOf(const PeerProcess&) override {
    const std::lock_guard lock(mutex_);
    return executable_;
  }

  // What every peer runs from now on.
  void setExecutable(ExecutableIdentity identity) {
    const std::lock_guard lock(mutex_);
    executable_ = identity;
  }
  // Every check takes this long from now on, as hashing a large executable does.
  void setDelay(std::chrono::milliseconds delay) { delayMs_.store(delay.count()); }
  [[nodiscard]] int verifications() const { return verifications_.load(); }
  [[nodiscard]] std::string lastRequirement() const {
    const std::lock_guard lock(mutex_);
    return lastRequirement_;
  }

 private:
  const bool accepts_;
  std::atomic<int> verifications_{0};
  std::atomic<std::int64_t> delayMs_{0};
  mutable std::mutex mutex_;
  ExecutableIdentity executable_{.device = 1, .inode = 1};
  std::string lastRequirement_;
};

}  // namespace vek::channel::testing

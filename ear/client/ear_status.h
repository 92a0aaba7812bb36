// The one-line capture status the user sees: how frames reach the application
// (EarCaptureTier), whether the ear is live and how much it hears (EarStatus), and
// the mapping from the helper's registration and the relay to that status
// (EarHelperStatusMapper). The texts are what the user reads, word for word.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ear/client/helper_service_control.h"

namespace vek::ear {

enum class EarCaptureTier : std::uint8_t { group, helperRelay, helperFd };

// "group", "helperRelay", "helperFd".
[[nodiscard]] std::string_view text(EarCaptureTier tier);
// The tier whose text is `text`; none for any other text.
[[nodiscard]] std::optional<EarCaptureTier> earCaptureTier(std::string_view text);

class EarStatus {
 public:
  struct Off {
    std::string reason;
    friend bool operator==(const Off&, const Off&) = default;
  };
  struct Broadcast {
    EarCaptureTier tier = EarCaptureTier::helperRelay;
    friend bool operator==(const Broadcast&, const Broadcast&) = default;
  };
  struct Full {
    EarCaptureTier tier = EarCaptureTier::helperRelay;
    friend bool operator==(const Full&, const Full&) = default;
  };
  struct Offline {
    friend bool operator==(const Offline&, const Offline&) = default;
  };
  struct WaitingApproval {
    friend bool operator==(const WaitingApproval&, const WaitingApproval&) = default;
  };
  using Case = std::variant<Off, Broadcast, Full, Offline, WaitingApproval>;

  [[nodiscard]] static EarStatus off(std::string reason) { return EarStatus(Off{std::move(reason)}); }
  [[nodiscard]] static EarStatus broadcast(EarCaptureTier tier) { return EarStatus(Broadcast{tier}); }
  [[nodiscard]] static EarStatus full(EarCaptureTier tier) { return EarStatus(Full{tier}); }
  [[nodiscard]] static EarStatus offline() { return EarStatus(Offline{}); }
  [[nodiscard]] static EarStatus waitingApproval() { return EarStatus(WaitingApproval{}); }

  [[nodiscard]] const Case& value() const { return value_; }
  // True while frames arrive: broadcast and full only.
  [[nodiscard]] bool isLive() const;
  // "EAR: OFF — <reason>", "EAR: LIVE (helper, root-owned filter) · full ear (L-b)", ...
  [[nodiscard]] std::string displayText() const;

  friend bool operator==(const EarStatus&, const EarStatus&) = default;

 private:
  explicit EarStatus(Case value) : value_(std::move(value)) {}
  Case value_;
};

namespace EarHelperStatusMapper {

// What the user is told about a helper in `helper` state whose relay is running
// (`relayActive`) and hears others' unicast traffic (`fullEar`) or not.
[[nodiscard]] EarStatus status(HelperServiceState helper, bool relayActive, bool fullEar);

}  // namespace EarHelperStatusMapper

}  // namespace vek::ear

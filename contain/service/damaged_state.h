// DamagedState: what the containment helper does with a state file that is there
// but does not decode. Its bytes are kept aside (Environment.keepAside) before
// anything could replace or remove the file, and the first look at it is logged
// as "state-damaged", so an administrator can see what was lost and repair it.
// What each feature does then is its own: no damaged file may free a containment
// nor let one stay in force for good unnoticed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "contain/service/contain_environment.h"

namespace vek::contain::DamagedState {

// A damaged file as the feature found it: the text that says where its bytes
// are, "<path> does not decode (kept as <aside>)", or "... (could not be kept
// aside)"; when they could not be kept (a full folder), the file itself is the
// only copy and must be neither written over nor removed.
struct Damaged {
  std::string text;
  bool keptAside = false;

  friend bool operator==(const Damaged&, const Damaged&) = default;
};

// Keeps the damaged file at `path` aside and logs it the first time (every time
// when it cannot be kept), for the caller `callerPID`.
[[nodiscard]] Damaged keepAside(const Environment& env, const std::string& path, std::int32_t callerPID);

// The refusal of a change while the state at `path` is damaged: that text and
// what an administrator must do.
[[nodiscard]] std::string refusal(const std::string& kept, const std::string& path);

}  // namespace vek::contain::DamagedState

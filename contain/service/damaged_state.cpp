#include "contain/service/damaged_state.h"


namespace vek::contain::DamagedState {

Damaged keepAside(const Environment& env, const std::string& path, std::int32_t callerPID) {
  const auto kept = env.keepAside(path);
  const std::string text = path + " does not decode (" + (kept ? "kept as " + kept->path : "could not be kept aside") + ")";
  if (!kept || kept->now) logEvent(env, "state-damaged", callerPID, text);
  return {text, kept.has_value()};
}

std::string refusal(const std::string& kept, const std::string& path) {
  return kept + ": nothing is changed until an administrator repairs or removes " + path;
}

}  // namespace vek::contain::DamagedState

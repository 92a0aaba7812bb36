// PfControl: the containment helper's uses of the packet-filter tool, always
// through Environment.pfctl: load an anchor's whole rule text, take an enable
// reference, flush an anchor, give a reference back, and list the references the
// tool holds. Each owner (quarantine, isolation) holds one anchor and at most one
// reference, kept in its state file; a reboot empties the tool's references but
// not the state files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contain/service/contain_environment.h"

namespace vek::contain::PfControl {

// "pf did not accept the rules: " and the first 160 characters of the tool's output.
[[nodiscard]] std::string refusal(std::string_view output);

// The digits of the first "Token : <digits>" in `output`; none without one.
[[nodiscard]] std::optional<std::string> token(std::string_view output);

// Replaces the anchor's rules with `rules`; none when the tool took them, else the
// refusal text.
[[nodiscard]] std::optional<std::string> load(const Environment& env, std::string_view anchor, const std::string& rules);

// Takes an enable reference; its token, none when the tool named none (its exit
// status is not looked at).
[[nodiscard]] std::optional<std::string> enable(const Environment& env);

// Empties the anchor; when that worked, gives back `token` when one is held, and
// forgets it. None when the anchor is empty, else the failure text (flush), and
// the token is kept: rules still in force are never reported as given up.
[[nodiscard]] std::optional<std::string> giveUp(const Environment& env, std::string_view anchor,
                                                std::optional<std::string>& token);

// The tokens of the references the tool holds, one "Token : N" line each of
// `-s References`; none when it cannot say.
[[nodiscard]] std::optional<std::vector<std::string>> heldTokens(const Environment& env);

// The token an owner holds from now on, given the one its state records: that one
// while the tool still holds it; a fresh one (none when the tool named none) when
// there is none or the tool does not hold it, as after a reboot, so a recorded
// containment is in force again. When the tool cannot say what it holds, the
// recorded token is kept, so no reference is ever taken twice.
[[nodiscard]] std::optional<std::string> heldOrFresh(const Environment& env, const std::optional<std::string>& recorded);

// The one step of giveUp that empties the anchor: none when it did, else "pf did
// not remove the rules: " and the first 160 characters of the tool's output.
[[nodiscard]] std::optional<std::string> flush(const Environment& env, std::string_view anchor);
// Gives a reference back; the result is not looked at.
void release(const Environment& env, const std::string& token);

}  // namespace vek::contain::PfControl

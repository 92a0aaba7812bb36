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

#include "base/expected.h"
#include "contain/service/contain_environment.h"

namespace vek::contain::PfControl {

// "pf did not accept the rules: " and the first 160 characters of the tool's output.
[[nodiscard]] std::string refusal(std::string_view output);

// The digits of the first "Token : <digits>" in `output`; else "no token in the
// tool's output".
[[nodiscard]] base::Expected<std::string, std::string> token(std::string_view output);

// Replaces the anchor's rules with `rules`; none when the tool took them, else the
// refusal text.
[[nodiscard]] std::optional<std::string> load(const Environment& env, std::string_view anchor, const std::string& rules);

// Takes an enable reference: its token, or, when the tool named none (its exit
// status is not looked at), "pf did not enable the rules: " and the first 160
// characters of its output.
[[nodiscard]] base::Expected<std::string, std::string> enable(const Environment& env);

// What giving up an anchor left undone. `notRemoved`: the anchor could not be
// emptied, and the token is kept: rules still in force are never reported as
// given up. `notReleased`: the rules are gone but the tool did not take the
// reference back; the token is forgotten all the same, as nothing of the owner's
// is left to filter, and the text is for the audit log.
struct GiveUpOutcome {
  std::optional<std::string> notRemoved;
  std::optional<std::string> notReleased;

  friend bool operator==(const GiveUpOutcome&, const GiveUpOutcome&) = default;
};

// Empties the anchor; when that worked, gives back `token` when one is held, and
// forgets it.
[[nodiscard]] GiveUpOutcome giveUp(const Environment& env, std::string_view anchor, std::optional<std::string>& token);

// The tokens of the references the tool holds, one "Token : N" line each of
// `-s References`; or, when it cannot say, "pf did not list its references: " and
// the first 160 characters of its output.
[[nodiscard]] base::Expected<std::vector<std::string>, std::string> heldTokens(const Environment& env);

// The token an owner holds from now on, given the one its state records: that one
// while the tool still holds it; a fresh one when there is none or the tool does
// not hold it, as after a reboot, so a recorded containment is in force again.
// When the tool cannot say what it holds, the recorded token is kept, so no
// reference is ever taken twice. The enable's failure text when a fresh one was
// needed and the tool gave none: then the owner holds no reference.
[[nodiscard]] base::Expected<std::string, std::string> heldOrFresh(const Environment& env,
                                                                  const std::optional<std::string>& recorded);

// The one step of giveUp that empties the anchor: none when it did, else "pf did
// not remove the rules: " and the first 160 characters of the tool's output.
[[nodiscard]] std::optional<std::string> flush(const Environment& env, std::string_view anchor);
// Gives a reference back: none when the tool took it, else "pf did not give back
// reference <token>: " and the first 160 characters of its output.
[[nodiscard]] std::optional<std::string> release(const Environment& env, const std::string& token);

}  // namespace vek::contain::PfControl

/*
 * Builds the argument lists for Environment.pfctl and turns the tool's answer into nothing, a
 * token or a failure text. Loading, flushing, releasing and listing are judged by the exit status,
 * while enabling is judged by whether a token can be read from the output. The token parser serves
 * both enable and heldTokens, and heldOrFresh combines those two to decide whether a recorded
 * reference still counts. giveUp flushes before it releases, so the reference stays held while the
 * anchor may still have rules.
 */
#include "contain/service/pf_control.h"

#include <algorithm>

#include "contain/terminate/contain_text.h"

namespace vek::contain::PfControl {

namespace {

constexpr std::string_view tokenPrefix = "Token : ";
constexpr std::size_t quotedOutput = 160;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string refusal(std::string_view output) {
  return "pf did not accept the rules: " + ContainText::firstCharacters(output, quotedOutput);
}

base::Expected<std::string, std::string> token(std::string_view output) {
  // A prefix with no digit after it does not end the search: in "Token : x\nToken : 7" the first
  // match leaves end equal to digits, so the search goes on one character later and finds 7.
  for (std::size_t at = output.find(tokenPrefix); at != std::string_view::npos; at = output.find(tokenPrefix, at + 1)) {
    const std::size_t digits = at + tokenPrefix.size();
    std::size_t end = digits;
    while (end < output.size() && isDigit(output[end])) ++end;
    if (end > digits) return std::string(output.substr(digits, end - digits));
  }
  return base::Unexpected(std::string("no token in the tool's output"));
}

std::optional<std::string> load(const Environment& env, std::string_view anchor, const std::string& rules) {
  // The final "-" makes the tool read the rules from its standard input, so they never appear
  // among the arguments.
  const auto [status, output] = env.pfctl({"-a", std::string(anchor), "-f", "-"}, rules);
  if (status == 0) return std::nullopt;
  return refusal(output);
}

base::Expected<std::string, std::string> enable(const Environment& env) {
  const auto output = env.pfctl({"-E"}, std::nullopt).second;
  if (auto held = token(output)) return *std::move(held);
  return base::Unexpected("pf did not enable the rules: " + ContainText::firstCharacters(output, quotedOutput));
}

base::Expected<std::vector<std::string>, std::string> heldTokens(const Environment& env) {
  const auto [status, output] = env.pfctl({"-s", "References"}, std::nullopt);
  if (status != 0) {
    return base::Unexpected("pf did not list its references: " + ContainText::firstCharacters(output, quotedOutput));
  }
  std::vector<std::string> tokens;
  for (std::string_view rest = output; !rest.empty();) {
    // Without a line feed find gives npos, and min makes the rest the last line; the min below
    // likewise keeps remove_prefix within the view.
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    if (auto held = token(rest.substr(0, end))) tokens.push_back(*std::move(held));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return tokens;
}

base::Expected<std::string, std::string> heldOrFresh(const Environment& env, const std::optional<std::string>& recorded) {
  if (!recorded) return enable(env);
  const auto held = heldTokens(env);
  if (!held) return *recorded;
  if (std::find(held->begin(), held->end(), *recorded) != held->end()) return *recorded;
  return enable(env);
}

std::optional<std::string> flush(const Environment& env, std::string_view anchor) {
  const auto [status, output] = env.pfctl({"-a", std::string(anchor), "-F", "all"}, std::nullopt);
  if (status == 0) return std::nullopt;
  return "pf did not remove the rules: " + ContainText::firstCharacters(output, quotedOutput);
}

std::optional<std::string> release(const Environment& env, const std::string& token) {
  const auto [status, output] = env.pfctl({"-X", token}, std::nullopt);
  if (status == 0) return std::nullopt;
  return "pf did not give back reference " + token + ": " + ContainText::firstCharacters(output, quotedOutput);
}

GiveUpOutcome giveUp(const Environment& env, std::string_view anchor, std::optional<std::string>& token) {
  if (auto failed = flush(env, anchor)) return {.notRemoved = std::move(failed), .notReleased = std::nullopt};
  std::optional<std::string> notReleased;
  // `token` is the caller's optional here and hides the function of that name.
  if (token) notReleased = release(env, *token);
  token.reset();
  return {.notRemoved = std::nullopt, .notReleased = std::move(notReleased)};
}

}  // namespace vek::contain::PfControl

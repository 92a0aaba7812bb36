/*
 * Builds an Environment whose functions read and change one NetworkWorld, so a test sets up files,
 * addresses and tool answers there and afterwards inspects what the code under test did. It starts
 * from the quiet environment and replaces what network operations use. The packet-filter
 * substitute keeps its held tokens between calls: an enable adds one, a release removes it and a
 * listing shows the rest. The call builders at the end give the argument lists to compare with the
 * recorded calls.
 */
#include "contain/testing/network_environment.h"

#include "contain/testing/quiet_environment.h"

#include "base/json.h"
#include "contain/service/pf_control.h"

namespace vek::contain::testing {

// Every audit line must be a JSON object with a text under "event"; at() throws when the key is
// absent.
std::vector<std::string> NetworkWorld::events() const {
  std::vector<std::string> names;
  for (const auto& line : lines) names.push_back(base::parseJSON(line)->at("event").get<std::string>());
  return names;
}

std::vector<std::string> NetworkWorld::details() const {
  std::vector<std::string> texts;
  for (const auto& line : lines) texts.push_back(base::parseJSON(line)->at("detail").get<std::string>());
  return texts;
}

// A missing file and an empty one both give empty text; look at quarantineFile itself to tell them
// apart.
std::string NetworkWorld::quarantineText() const {
  return quarantineFile ? std::string(quarantineFile->begin(), quarantineFile->end()) : "";
}

Environment networkEnvironment(NetworkWorld& world) {
  // The closures copy this pointer, not the world, so changes a test makes after this call still
  // take effect.
  NetworkWorld* w = &world;
  Environment environment = quietEnvironment();
  environment.localIPs = [w] { return w->localIPs; };
  environment.audit = [w](const std::string& line) {
    w->lines.push_back(line);
    return true;
  };
  environment.writeWitness = [](const std::vector<std::uint8_t>&) { return false; };
  environment.readQuarantine = [w] {
    // A set error wins over stored bytes, so a file can exist and yet be unreadable.
    if (w->quarantineReadError != 0) return StateFileBytes(base::Unexpected(w->quarantineReadError));
    return stateFileOf(w->quarantineFile);
  };
  environment.writeQuarantine = [w](const std::vector<std::uint8_t>& bytes) {
    // A refused write leaves the earlier bytes in place.
    if (!w->quarantineWritable) return false;
    w->quarantineFile = bytes;
    return true;
  };
  environment.arp = [w] { return VEKQuarantine::neighbourTable(w->arp); };
  environment.gateways = [w] { return w->gateways; };
  environment.localMACs = [w] { return w->localMACs; };
  environment.pfctl = [w](const std::vector<std::string>& arguments, const std::optional<std::string>& input) {
    // Recorded before any answer is chosen, so failed calls appear in pfCalls too.
    w->pfCalls.push_back({arguments, input});
    if (arguments.size() == 4 && arguments[2] == "-f") return std::pair<std::int32_t, std::string>(w->loadStatus, w->loadOutput);
    if (arguments == std::vector<std::string>{"-E"}) {
      // An output without a token still succeeds with status 0, but nothing becomes held.
      if (const auto token = PfControl::token(w->enableOutput)) w->heldTokens.push_back(*token);
      return std::pair<std::int32_t, std::string>(0, w->enableOutput);
    }
    if (arguments.size() == 4 && arguments[2] == "-F") {
      return std::pair<std::int32_t, std::string>(w->flushStatus, w->flushOutput);
    }
    if (arguments.size() == 2 && arguments[0] == "-X") {
      if (w->releaseStatus != 0) return std::pair<std::int32_t, std::string>(w->releaseStatus, w->storeOutput);
      // Removes every equal entry: after two enables that both name 4242, one release leaves none.
      // A token that isn't held is released without error.
      std::erase(w->heldTokens, arguments[1]);
    }
    if (arguments == std::vector<std::string>{"-s", "References"}) {
      if (w->referencesStatus != 0) return std::pair<std::int32_t, std::string>(w->referencesStatus, w->storeOutput);
      std::string listing;
      // Same "Token : " form as the default enable output.
      for (const auto& token : w->heldTokens) listing += "Token : " + token + "\n";
      return std::pair<std::int32_t, std::string>(0, listing);
    }
    return std::pair<std::int32_t, std::string>(0, "");
  };
  environment.now = [w] { return w->now; };
  environment.readIsolation = [w] {
    if (w->isolationReadError != 0) return StateFileBytes(base::Unexpected(w->isolationReadError));
    return stateFileOf(w->isolationFile);
  };
  environment.writeIsolation = [w](const std::optional<std::vector<std::uint8_t>>& bytes) {
    if (!w->isolationWritable) return false;
    // Passing none removes the file, so the next read answers ENOENT.
    w->isolationFile = bytes;
    return true;
  };
  environment.keepAside = [w](const std::string& path) -> std::optional<KeptAside> {
    if (w->keepAsideFails) return std::nullopt;
    // True only the first time a path is kept aside; a repeat gives the same name with false.
    const bool now = w->keptAside.insert(path).second;
    return KeptAside{path + ".damaged", now};
  };
  return environment;
}

// The rules travel as the tool's input, which the "-" after -f makes it read.
PfCall loadCall(const std::string& anchor, const std::string& rules) { return {{"-a", anchor, "-f", "-"}, rules}; }
PfCall enableCall() { return {{"-E"}, std::nullopt}; }
PfCall flushCall(const std::string& anchor) { return {{"-a", anchor, "-F", "all"}, std::nullopt}; }
PfCall releaseCall(const std::string& token) { return {{"-X", token}, std::nullopt}; }
PfCall referencesCall() { return {{"-s", "References"}, std::nullopt}; }

}  // namespace vek::contain::testing

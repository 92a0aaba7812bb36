// A substitute Environment for the isolation and quarantine operations: state
// files in memory, a clock the test sets, a neighbourhood the test describes, and
// a packet-filter tool that records every call and answers as the test says.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "contain/service/contain_environment.h"

namespace vek::contain::testing {

struct PfCall {
  std::vector<std::string> arguments;
  std::optional<std::string> input;

  friend bool operator==(const PfCall&, const PfCall&) = default;
};

struct NetworkWorld {
  std::optional<std::vector<std::uint8_t>> quarantineFile;
  std::optional<std::vector<std::uint8_t>> isolationFile;
  bool quarantineWritable = true;
  bool isolationWritable = true;
  // The errno a read of the file answers instead of its bytes (0: none).
  int quarantineReadError = 0;
  int isolationReadError = 0;
  std::map<std::string, std::string> arp;
  std::set<std::string> gateways;
  std::set<std::string> localIPs;
  std::set<std::string> localMACs;
  std::chrono::system_clock::time_point now = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1};
  // What the tool answers: a load's status and output, the enable's output.
  std::int32_t loadStatus = 0;
  std::string loadOutput;
  // A flush's status and output.
  std::int32_t flushStatus = 0;
  std::string flushOutput;
  std::string enableOutput = "pf enabled\nToken : 4242\n";
  // A release's and a listing's status and output, as over a damaged reference
  // store (a failed release keeps its token held).
  std::int32_t releaseStatus = 0;
  std::int32_t referencesStatus = 0;
  std::string storeOutput;
  // The references the tool holds: an enable adds the token it names, a release
  // takes it out; cleared, as a reboot does.
  std::vector<std::string> heldTokens;
  std::vector<PfCall> pfCalls;
  std::vector<std::string> lines;  // audit lines
  std::set<std::string> keptAside;  // state files kept aside, as <path>.damaged
  bool keepAsideFails = false;      // as in a full folder

  // The event names of the audit lines, and their details.
  [[nodiscard]] std::vector<std::string> events() const;
  [[nodiscard]] std::vector<std::string> details() const;
  [[nodiscard]] std::string quarantineText() const;
};

// An Environment over `world`, which must outlive it.
[[nodiscard]] Environment networkEnvironment(NetworkWorld& world);

// The tool calls as the helper makes them.
[[nodiscard]] PfCall loadCall(const std::string& anchor, const std::string& rules);
[[nodiscard]] PfCall enableCall();
[[nodiscard]] PfCall flushCall(const std::string& anchor);
[[nodiscard]] PfCall releaseCall(const std::string& token);
[[nodiscard]] PfCall referencesCall();

}  // namespace vek::contain::testing

// vek-contain's reading of its command line and of the helper's answer, apart from
// the channel and the system, so that both are tested without root or a helper.
// main.cpp finds a listener in /proc when asked to, and talks to the helper.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "channel/value.h"

namespace vek::tools::ContainCommand {

// Exit statuses: done (killed, or ok); refused in any way; bad arguments; the
// helper cannot be reached or refused the connection.
inline constexpr int exitDone = 0;
inline constexpr int exitRefused = 1;
inline constexpr int exitUsage = 2;
inline constexpr int exitUnreachable = 3;

inline constexpr std::string_view usage =
    "usage: vek-contain [--runtime-dir DIR] [--registry FILE] version | close-listener IP PORT [--pid N --path P "
    "--start SEC.USEC] | witness LINEAGE GEN [--retire] | witness-chain LINEAGE GEN ROOT PREV | isolate ALLOW MINUTES | "
    "release-host | quarantine IP MAC HOURS | release-quarantine IP MAC | quarantine-sync | router-text IP MAC [NAME]";

struct Options {
  std::optional<std::string> runtimeDirectory;
  std::optional<std::string> registry;
  std::vector<std::string> words;  // the command and its operands
  std::optional<std::string> pid, path, start;
  bool retire = false;
};

// The options and words of `args`; none for an unknown option, an option without
// its value or given twice.
[[nodiscard]] std::optional<Options> parseOptions(const std::vector<std::string>& args);

// A message for the helper.
struct Ask {
  std::string selector;
  std::vector<channel::Value> arguments;
};
// close-listener without --pid, --path and --start: the listener on ip:port is to
// be found on this host first (closeListener below).
struct FindListener {
  std::string ip;
  std::int64_t port = 0;
};
// Printed as it is, asking no helper.
struct Print {
  std::string text;
};
// Bad arguments: the text for standard error, ending with the usage line.
struct Refusal {
  std::string text;
};
using Request = std::variant<Ask, FindListener, Print, Refusal>;

// What the words of `options` ask for.
[[nodiscard]] Request request(const Options& options);

// The close-listener message for a listener found on this host.
[[nodiscard]] Ask closeListener(const std::string& ip, std::int64_t port, std::int32_t pid, const std::string& path,
                                std::int64_t startSec, std::int32_t startUsec);

// The helper's answer to `command` as printed, and the exit status it means.
struct Rendered {
  std::string text;
  int exitStatus = exitDone;
};
[[nodiscard]] Rendered render(std::string_view command, const std::vector<channel::Value>& values);

}  // namespace vek::tools::ContainCommand

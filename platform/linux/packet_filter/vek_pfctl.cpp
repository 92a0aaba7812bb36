/*
 * Carries out one command line as one locked operation on nftables and a JSON list of reference
 * tokens. pfctl checks the arguments, takes the lock, reads the list when the command needs it,
 * and hands over to load, enable or release; flush and listing are finished in place. The list
 * decides whether rules filter: the first token hooks the anchor tables in, the last one given
 * back unhooks them, and a load looks at whether the list is empty. Enable and release change nft
 * before the file, so a failed write is answered by running the opposite script.
 */
#include "platform/linux/packet_filter/vek_pfctl.h"

#include <fcntl.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/process_runner.h"
#include "base/root_file.h"
#include "base/unique_fd.h"
#include "platform/linux/packet_filter/nft_anchor.h"

namespace vek::platform {

namespace {

constexpr std::string_view usage =
    "usage: vek-pfctl -a ANCHOR -f - | -E | -a ANCHOR -F all | -X TOKEN | -s References\n";
// A full list fits: 1024 tokens of 20 digits, each with two quotes and a comma, come to about
// 23,552 bytes.
constexpr std::int64_t maxReferencesFile = 64 * 1024;
constexpr std::size_t maxReferences = 1024;
// The largest 64-bit unsigned value, 18446744073709551615, has 20 digits.
constexpr std::size_t maxTokenDigits = 20;

PfctlOutcome failed(const std::string& why) { return {1, "", "vek-pfctl: " + why + "\n"}; }

bool isToken(const std::string& text) {
  return !text.empty() && text.size() <= maxTokenDigits &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The references held, or why they cannot be trusted: a missing file holds none.
base::Expected<std::vector<std::string>, std::string> readReferences(const std::string& path) {
  // lstat looks at the name itself, so a dangling link is not mistaken for a missing file, which
  // would read as no references held.
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return base::Unexpected("cannot look at " + path + ": " + std::strerror(errno));
  }
  const auto bytes = base::RootFile::readFileOnly(path, ::geteuid(), maxReferencesFile);
  if (!bytes) return base::Unexpected(path + " is not a file of this user that only it may write");
  const auto document = base::parseJSON(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!document) return base::Unexpected(path + " is damaged");
  auto tokens = base::readMember(*document, "tokens",
                                 [](const base::JSON& value) { return base::readArray(value, base::readString); });
  if (!tokens || !std::all_of(tokens->begin(), tokens->end(), isToken)) return base::Unexpected(path + " is damaged");
  return *std::move(tokens);
}

std::optional<std::string> writeReferences(const std::string& path, const std::vector<std::string>& tokens) {
  const std::string text = base::writeJSON(base::JSON{{"tokens", tokens}}) + "\n";
  const auto written = base::replaceFile(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                         {.mode = 0644, .temporary = base::AtomicWriteOptions::Temporary::unique,
                                          .owner = std::nullopt});
  if (!written) return written.error();
  return std::nullopt;
}

// Holds the lock beside the references for the life of one command.
base::Expected<base::UniqueFd, std::string> lock(const std::string& referencesPath) {
  const std::filesystem::path folder = std::filesystem::path(referencesPath).parent_path();
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::Unexpected("cannot make " + folder.string() + ": " + std::strerror(errno));
  }
  // The lock has a file of its own because writeReferences replaces the references file, and a
  // lock on a replaced file would not stop a tool that opens the new one.
  const std::string lockPath = referencesPath + ".lock";
  // O_CLOEXEC matters for the lock: flock belongs to the open file, so a child that inherited it
  // could keep the lock after this tool ends.
  base::UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::Unexpected("cannot open " + lockPath + ": " + std::strerror(errno));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return base::Unexpected("cannot lock " + lockPath + ": " + std::strerror(errno));
  }
  return fd;
}

// Runs an nft script; none when nft took it, else what it said.
std::optional<std::string> runScript(const PfctlSystem& system, const std::string& script) {
  if (script.empty()) return std::nullopt;
  const auto result = system.nft({"-f", "-"}, script);
  if (result.status == 0) return std::nullopt;
  // Trailing newlines are cut because failed() adds its own.
  std::string said = result.err.empty() ? result.out : result.err;
  while (!said.empty() && said.back() == '\n') said.pop_back();
  return said.empty() ? "nft failed with status " + std::to_string(result.status) : said;
}

// Hooks every anchor table in or out.
std::optional<std::string> setFiltering(const PfctlSystem& system, bool filtering) {
  // The tables come from nft, not from a record kept here, so anchors loaded while no reference
  // was held are hooked in too.
  const auto listing = system.nft({"list", "tables"}, std::nullopt);
  if (listing.status != 0) return "cannot list the tables: " + listing.err;
  return runScript(system, NftAnchor::filteringScript(NftAnchor::anchorTables(listing.out), filtering, system.devices()));
}

PfctlOutcome load(const std::string& anchor, const PfctlSystem& system, bool filtering) {
  const auto text = system.input(maxRuleText);
  if (!text) {
    return failed("the rule text cannot be read or is longer than " + std::to_string(maxRuleText) +
                  " bytes (" + text.error() + ")");
  }
  // The whole text is parsed before nft runs, so a bad last line leaves the rules in force
  // untouched.
  const auto rules = NftAnchor::parse(*text);
  if (!rules) return failed("rules not loaded, " + rules.error());
  if (const auto error = runScript(system, NftAnchor::loadScript(anchor, *rules, filtering, system.devices()))) {
    return failed("rules not loaded: " + *error);
  }
  return {0, "", ""};
}

// tokens is the list read under the lock. Only the step from no tokens to one runs nft; with 7
// already held, a second enable just adds its token to the file.
PfctlOutcome enable(const PfctlSystem& system, std::vector<std::string> tokens) {
  if (tokens.size() >= maxReferences) return failed("too many references held");
  std::string token;
  // Drawn again while the token is already held: with 7 in the list, a draw of 7 is dropped and
  // the next one tried, so a token names one reference.
  do {
    token = std::to_string(system.newToken());
  } while (std::find(tokens.begin(), tokens.end(), token) != tokens.end());
  const bool turningOn = tokens.empty();
  if (turningOn) {
    if (const auto error = setFiltering(system, true)) return failed("filtering not turned on: " + *error);
  }
  tokens.push_back(token);
  if (const auto error = writeReferences(system.referencesPath, tokens)) {
    // Without a stored token nobody could release, so the hooks just put in are taken out again.
    if (turningOn) (void)setFiltering(system, false);
    return failed("no reference taken: " + *error);
  }
  return {0, "Token : " + token + "\n", turningOn ? "pf enabled\n" : ""};
}

PfctlOutcome release(const PfctlSystem& system, std::vector<std::string> tokens, const std::string& token) {
  const auto held = std::find(tokens.begin(), tokens.end(), token);
  if (held == tokens.end()) return failed("no reference with token " + token);
  tokens.erase(held);
  const bool turningOff = tokens.empty();
  if (turningOff) {
    // Returning before the write keeps the token in the file, so the caller can try the release
    // again.
    if (const auto error = setFiltering(system, false)) return failed("reference kept, filtering not turned off: " + *error);
  }
  if (const auto error = writeReferences(system.referencesPath, tokens)) {
    // The file still lists the token, so filtering is put back to match it.
    if (turningOff) (void)setFiltering(system, true);
    return failed("reference kept: " + *error);
  }
  return {0, "", turningOff ? "pf disabled\n" : ""};
}

}  // namespace

std::vector<std::string> ethernetInterfaces() {
  std::vector<std::string> names;
  const base::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe) return names;
  const std::unique_ptr<struct if_nameindex[], decltype(&if_freenameindex)> list(::if_nameindex(), if_freenameindex);
  // The array ends at an entry with index 0; a null list, when the call failed, skips the loop and
  // gives no names.
  for (const struct if_nameindex* entry = list.get(); entry && entry->if_index != 0; ++entry) {
    ifreq request{};
    std::strncpy(request.ifr_name, entry->if_name, IFNAMSIZ - 1);
    // Loopback reports a different hardware type and so is left out.
    if (::ioctl(probe.get(), SIOCGIFHWADDR, &request) == 0 && request.ifr_hwaddr.sa_family == ARPHRD_ETHER) {
      names.emplace_back(entry->if_name);
    }
  }
  return names;
}

PfctlSystem::Result runNft(const std::string& program, const std::vector<std::string>& arguments,
                           const std::optional<std::string>& input, std::chrono::steady_clock::time_point deadline) {
  const std::string timeUp = program + " did not finish within this invocation's time limit";
  // Rounded up, so that the run ends at or after the deadline, never just before.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds(0)) return {1, "", program + " not run: this invocation's time is up"};
  auto result = base::runProcess(program, arguments, {.input = input, .limit = left, .ownProcessGroup = false});
  // A run ended by its limit finds the deadline passed, because the limit was rounded up: 1.2 ms
  // left gives 2 ms. An earlier failure keeps its own text.
  if (!result) return {1, "", std::chrono::steady_clock::now() >= deadline ? timeUp : result.error()};
  return {result->status, std::move(result->out), std::move(result->err)};
}

PfctlOutcome pfctl(const std::vector<std::string>& arguments, const PfctlSystem& system) {
  const auto& a = arguments;
  const bool isLoad = a.size() == 4 && a[0] == "-a" && a[2] == "-f" && a[3] == "-";
  const bool isFlush = a.size() == 4 && a[0] == "-a" && a[2] == "-F" && a[3] == "all";
  const bool isEnable = a.size() == 1 && a[0] == "-E";
  const bool isRelease = a.size() == 2 && a[0] == "-X";
  const bool isListing = a.size() == 2 && a[0] == "-s" && a[1] == "References";
  // All argument checks come before the lock, so a refused invocation exits with 2 and creates no
  // file or folder.
  if (!isLoad && !isFlush && !isEnable && !isRelease && !isListing) return {2, "", std::string(usage)};
  if ((isLoad || isFlush) && !NftAnchor::validAnchor(a[1])) {
    return {2, "", "vek-pfctl: not an anchor name this tool takes (letters, digits, . _ - /)\n" + std::string(usage)};
  }
  if (isRelease && !isToken(a[1])) return {2, "", "vek-pfctl: a token is 1 to 20 decimal digits\n" + std::string(usage)};

  // Held until return, so the read of the list, the nft run and the write are one step to other
  // invocations of the tool.
  const auto held = lock(system.referencesPath);
  if (!held) return failed(held.error());
  // Emptying an anchor needs no reference: a damaged store must never keep rules
  // in force that their owner gives up.
  if (isFlush) {
    if (const auto error = runScript(system, NftAnchor::flushScript(a[1]))) return failed("anchor not flushed: " + *error);
    return {0, "", ""};
  }
  auto tokens = readReferences(system.referencesPath);
  if (!tokens) return failed(tokens.error());
  // A non-empty list makes the load script hook the rules in at once; otherwise they wait for an
  // enable.
  if (isLoad) return load(a[1], system, !tokens->empty());
  if (isEnable) return enable(system, *std::move(tokens));
  if (isListing) {
    std::string listing;
    for (const auto& token : *tokens) listing.append("Token : ").append(token).append("\n");
    return {0, listing, ""};
  }
  return release(system, *std::move(tokens), a[1]);
}

}  // namespace vek::platform

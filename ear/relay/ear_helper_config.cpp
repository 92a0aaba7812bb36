#include "ear/relay/ear_helper_config.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/root_file.h"
#include "base/unicode_text.h"

namespace vek::ear::VEKEarHelperConfig {

namespace {

constexpr std::uint32_t rootUID = 0;

// The trusted content of `file` with white space and line ends cut from both ends.
base::Expected<std::string, std::string> trimmedContent(std::string_view file) {
  auto content = rootOnly(file);
  if (!content) return content;
  return base::trimWhitespaceAndNewlines(*content);
}

}  // namespace

bool isNonEthernetName(std::string_view name) {
  return std::any_of(nonEthernetPrefixes.begin(), nonEthernetPrefixes.end(),
                     [name](std::string_view prefix) { return name.starts_with(prefix); });
}

std::string autoInterface(const PrimaryInterface& primary, const CandidateInterfaces& candidates,
                          const EthernetInterface& ethernet) {
  const auto usable = [&ethernet](const std::string& name) { return validName(name) && ethernet(name); };
  if (auto name = primary(); name && usable(*name)) return *std::move(name);
  std::optional<std::string> first;
  for (auto& name : candidates()) {
    if (!usable(name)) continue;
    // Wired and Wi-Fi interfaces are named "en" first: prefer them over bridges and the like.
    if (name.starts_with("en")) return std::move(name);
    if (!first) first = std::move(name);
  }
  return first ? *std::move(first) : std::string(defaultInterface);
}

std::string autoInterface(const PrimaryInterface& primary, const CandidateInterfaces& candidates) {
  return autoInterface(primary, candidates, [](const std::string& name) { return !isNonEthernetName(name); });
}

std::string interface(std::string_view file, const FallbackInterface& fallback) {
  if (auto name = trimmedContent(file); name && validName(*name)) return *std::move(name);
  return fallback();
}

// An absent content never equals "1", so refusal means off.
bool promiscuous(std::string_view file) { return trimmedContent(file) == "1"; }

base::Expected<std::string, std::string> rootOnly(std::string_view file) {
  auto bytes = base::RootFile::read(std::string(file), rootUID);
  if (!bytes) return base::Unexpected(bytes.error());
  std::string text(bytes->begin(), bytes->end());
  if (!base::isValidUTF8(text)) return base::Unexpected(std::string(file) + ": not UTF-8 text");
  return text;
}

}  // namespace vek::ear::VEKEarHelperConfig

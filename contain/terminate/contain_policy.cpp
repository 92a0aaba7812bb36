/*
 * Turns the policy file into either an armed policy or a reason for terminating nothing. load()
 * reads the bytes with a size limit, hands them to parse() and then looks at the armed switch; a
 * failure at any of these steps becomes a disarmed Load. parse() checks the key set first and then
 * the fields, and returns the first problem it meets. Changing the order of the checks therefore
 * changes which reason is reported.
 */
#include "contain/terminate/contain_policy.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/json.h"
#include "contain/terminate/contain_paths.h"
#include "base/root_file.h"

namespace vek::contain {

namespace {

using base::JSON;
using base::Unexpected;

constexpr std::int64_t maxPolicyBytes = 65536;

// ["a", "b"]: sorted, each a quoted string literal.
std::string bracketedList(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string text = "[";
  for (const auto& name : names) {
    if (text.size() > 1) text += ", ";
    // With the replace handler, dump() substitutes invalid UTF-8 in a key instead of throwing.
    text += JSON(name).dump(-1, ' ', false, JSON::error_handler_t::replace);
  }
  return text + "]";
}

std::optional<std::string> keysProblem(const JSON& object) {
  std::vector<std::string> extra;
  std::vector<std::string> missing;
  for (const auto& [key, value] : object.items()) {
    if (std::find(ContainPolicy::keys.begin(), ContainPolicy::keys.end(), key) == ContainPolicy::keys.end()) {
      extra.push_back(key);
    }
  }
  for (const auto key : ContainPolicy::keys) {
    if (!object.contains(key)) missing.emplace_back(key);
  }
  if (extra.empty() && missing.empty()) return std::nullopt;
  return "policy keys wrong (extra " + bracketedList(extra) + ", missing " + bracketedList(missing) + ")";
}

// A number (never a boolean) whose value survives the trip to a 64-bit signed
// integer and back: 3.0 is 3, 3.5 and 1e19 are not integral.
std::optional<std::int64_t> integral(const JSON& value) {
  // Unsigned values go first because is_number_integer() is true for them as well, and the plain
  // conversion below would wrap anything above 2^63 - 1.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_number_float()) return std::nullopt;
  const double number = value.get<double>();
  // -2^63 <= number < 2^63, so the conversion is defined.
  if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0)) return std::nullopt;
  // The cast drops the fraction, so 3.5 becomes 3 and fails the comparison with 3.0, while 1e3
  // comes back as 1000.
  const auto whole = static_cast<std::int64_t>(number);
  if (static_cast<double>(whole) != number) return std::nullopt;
  return whole;
}

}  // namespace

std::optional<ContainPolicy> ContainPolicy::Load::policy() const {
  // Copies the policy out. Exactly one of policy() and reason() has a value, as the variant holds
  // one alternative at a time.
  if (const auto* valid = std::get_if<ContainPolicy>(&value)) return *valid;
  return std::nullopt;
}

std::optional<std::string> ContainPolicy::Load::reason() const {
  if (const auto* reason = std::get_if<std::string>(&value)) return *reason;
  return std::nullopt;
}

ContainChecked<ContainPolicy> ContainPolicy::parse(std::span<const std::uint8_t> data) {
  const auto document = base::parseJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!document || !document->is_object()) return Unexpected(std::string("policy is not a JSON object"));
  const JSON& object = *document;
  // Once this passes, all seven keys exist and the object.at() calls below cannot throw for a
  // missing one.
  if (auto problem = keysProblem(object)) return Unexpected(std::move(*problem));

  ContainPolicy policy;
  for (const auto& [key, field] : {std::pair{"armed", &policy.armed}, std::pair{"allowRootTargets", &policy.allowRootTargets},
                                   std::pair{"dryRun", &policy.dryRun}}) {
    const auto flag = base::readBool(object.at(key));
    if (!flag) return Unexpected(std::string("policy boolean field has wrong type"));
    *field = *flag;
  }
  for (const auto& [key, field] : {std::pair{"maxPer10Min", &policy.maxPer10Min}, std::pair{"maxPerDay", &policy.maxPerDay}}) {
    const auto limit = integral(object.at(key));
    if (!limit) return Unexpected(std::string("policy limit field has wrong type"));
    *field = *limit;
  }
  const JSON& ports = object.at("allowedPorts");
  if (!ports.is_array()) return Unexpected(std::string("allowedPorts is not an array"));
  for (const JSON& entry : ports) {
    const auto port = integral(entry);
    // integral() comes first, so 80.5, true and "80" are rejected before the range is compared;
    // 1e3 counts as port 1000.
    if (!port || *port < 1 || *port > 65535) return Unexpected(std::string("allowedPorts has an invalid entry"));
    policy.allowedPorts.insert(*port);
  }
  const auto signal = base::readString(object.at("signal"));
  if (!signal) return Unexpected(std::string("signal is not a string"));
  if (*signal != "TERM") return Unexpected(std::string("signal must be \"TERM\" (only SIGTERM is supported)"));
  if (policy.allowRootTargets) {
    return Unexpected(std::string("allowRootTargets must be false (root targets are never killed)"));
  }
  // The limits are 64-bit values straight from the file, so zero, negatives and huge integers such
  // as 1e17 are stopped here.
  if (policy.maxPer10Min < 1 || policy.maxPer10Min > ContainCaps::maxPer10Min) {
    return Unexpected("maxPer10Min must be 1..." + std::to_string(ContainCaps::maxPer10Min));
  }
  if (policy.maxPerDay < 1 || policy.maxPerDay > ContainCaps::maxPerDay) {
    return Unexpected("maxPerDay must be 1..." + std::to_string(ContainCaps::maxPerDay));
  }
  return policy;
}

ContainPolicy::Load ContainPolicy::load(const std::string& path, std::uint32_t requiredUID) {
  const auto bytes = base::RootFile::read(path, requiredUID, maxPolicyBytes);
  // The error text has no subject of its own; the prefix gives, for example, "policy missing".
  if (!bytes) return Load::disarmed("policy " + bytes.error());
  auto policy = parse(*bytes);
  if (!policy) return Load::disarmed(policy.error());
  // Tested last, so a switched-off policy that breaks a rule reports that rule and not
  // armed=false.
  if (!policy->armed) return Load::disarmed("policy armed=false");
  return Load::armedWith(*std::move(policy));
}

}  // namespace vek::contain

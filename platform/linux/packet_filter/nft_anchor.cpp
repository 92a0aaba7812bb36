/*
 * Turns anchor text into nft scripts and reads back which anchor tables exist, working on strings
 * alone. parse cuts the text into lines, shapeOf reduces each to a normal form with its addresses
 * and names set aside, and ruleForms maps that form to a RuleKind. loadScript writes the resulting
 * RuleSet through statements for the inet table and etherStatements for the netdev table.
 * filteringScript only adds or removes the hooked chains around those rules, so both must agree on
 * chain names.
 */
#include "platform/linux/packet_filter/nft_anchor.h"

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

namespace vek::platform::NftAnchor {

namespace {

constexpr std::size_t maxAnchorLength = 128;
constexpr std::size_t maxTableNameLength = 31;
// Linux keeps an interface name in 16 bytes including the closing NUL, which leaves 15 characters.
constexpr std::size_t maxDeviceNameLength = 15;
// The hooks of the address rules: the host's own traffic and what it routes.
constexpr std::string_view hooks[] = {"input", "output", "forward"};
// The hooks of the hardware-address rules, each with its regular chain.
struct DeviceHook {
  std::string_view hook;
  std::string_view chain;
};
// etherStatements compares against the name "rules_in", and both script writers take their jump
// targets from here, so a renamed chain must change in both places.
constexpr DeviceHook deviceHooks[] = {{"ingress", "rules_in"}, {"egress", "rules_out"}};

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

// Six pairs of lower-case hex digits joined by ":".
bool isMAC(std::string_view word) {
  if (word.size() != 17) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    // Twelve digits and five colons make 17 characters; the colons fall on indexes 2, 5, 8, 11 and
    // 14, where i % 3 is 2.
    if (i % 3 == 2 ? word[i] != ':' : !isHex(word[i])) return false;
  }
  return true;
}

// Interface names nft reads as they are, quoted.
bool validDevice(std::string_view name) {
  // The empty test is needed because all_of holds for an empty name. A quote in a name would end
  // the quoted string that deviceList writes.
  return !name.empty() && name.size() <= maxDeviceNameLength &&
         std::all_of(name.begin(), name.end(), [](char c) { return isLetter(c) || isDigit(c) || c == '.' || c == '_' || c == '-'; });
}

bool validTableName(std::string_view name) {
  if (name.empty() || name.size() > maxTableNameLength || !(name[0] >= 'a' && name[0] <= 'z')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || isDigit(c) || c == '_'; });
}

std::optional<std::string> dottedIPv4(std::string_view text) {
  const std::string copy(text);
  in_addr address{};
  // A view need not end in NUL, hence the copy; a NUL inside it would make inet_pton stop early
  // and accept only the front of the word.
  if (copy.find('\0') != std::string::npos || ::inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
  char written[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &address, written, sizeof written) == nullptr) return std::nullopt;
  return std::string(written);
}

// The words are views into the line, so the text behind it must outlive them.
std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while ((at = line.find_first_not_of(" \t", at)) != std::string_view::npos) {
    const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
    out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

// One line reduced to its shape: a "{ ... }" list becomes "{}", a "<name>" becomes
// "<>"; what they held is kept aside.
struct Shape {
  std::string form;
  std::vector<std::string> list;
  std::optional<std::string> name;
  std::optional<std::string> mac;
  // Tells an empty list from no list at all, as list is empty in both cases.
  bool hasList = false;
};

base::Expected<Shape, std::string> shapeOf(std::string_view line) {
  std::string spaced;
  for (const char c : line) {
    if (c == '{' || c == '}' || c == ',') {
      spaced.append(" ").append(1, c).append(" ");
    } else {
      spaced += c;
    }
  }
  Shape shape;
  const auto words = tokens(spaced);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    std::string_view piece;
    if (word == "{") {
      if (shape.hasList) return base::Unexpected(std::string("more than one address list"));
      shape.hasList = true;
      bool expectAddress = true;
      bool closed = false;
      for (++i; i < words.size(); ++i) {
        if (words[i] == "}") {
          closed = true;
          break;
        }
        if ((words[i] == ",") == expectAddress) return base::Unexpected(std::string("malformed address list"));
        if (words[i] != ",") {
          const auto address = dottedIPv4(words[i]);
          if (!address) return base::Unexpected("not an IPv4 address: " + std::string(words[i].substr(0, 40)));
          shape.list.push_back(*address);
        }
        expectAddress = !expectAddress;
      }
      if (!closed || (!shape.list.empty() && expectAddress)) return base::Unexpected(std::string("malformed address list"));
      piece = "{}";
    } else if (word.size() >= 2 && word.front() == '<' && word.back() == '>') {
      if (shape.name) return base::Unexpected(std::string("more than one table reference"));
      shape.name = std::string(word.substr(1, word.size() - 2));
      // A literal "<>" gives an empty name and fails here, so a "<>" in the finished form means
      // that name is set.
      if (!validTableName(*shape.name)) return base::Unexpected(std::string("not a table name this tool takes"));
      piece = "<>";
    } else if (isMAC(word)) {
      if (shape.mac) return base::Unexpected(std::string("more than one hardware address"));
      shape.mac = std::string(word);
      piece = "MAC";
    } else if (word == "}" || word == ",") {
      return base::Unexpected(std::string("malformed address list"));
    } else {
      piece = word;
    }
    if (!shape.form.empty()) shape.form += ' ';
    shape.form += piece;
  }
  return shape;
}

const std::map<std::string_view, RuleKind>& ruleForms() {
  // Lookups need an exact match. A new kind also needs its case in statements or etherStatements,
  // and in isEther if it concerns hardware addresses; without a case it would write no statement.
  static const std::map<std::string_view, RuleKind> forms = {
      {"block drop quick from <> to any", RuleKind::blockFromTable},
      {"block drop quick from any to <>", RuleKind::blockToTable},
      {"pass quick on lo0 all", RuleKind::passLoopback},
      {"pass quick from {} to any keep state", RuleKind::passFrom},
      {"pass quick from any to {} keep state", RuleKind::passTo},
      {"pass quick proto udp from any port 68 to any port 67 keep state", RuleKind::passDHCP},
      {"block drop quick all", RuleKind::blockAll},
      {"ether pass quick proto 0x0806", RuleKind::etherPassARP},
      {"ether block in quick from MAC", RuleKind::etherBlockFrom},
      {"ether block out quick to MAC", RuleKind::etherBlockTo},
  };
  return forms;
}

std::string joined(const std::vector<std::string>& addresses) {
  std::string text;
  for (const auto& address : addresses) {
    if (!text.empty()) text += ", ";
    text += address;
  }
  return text;
}

bool isEther(RuleKind kind) {
  return kind == RuleKind::etherPassARP || kind == RuleKind::etherBlockFrom || kind == RuleKind::etherBlockTo;
}

// The nft statements of one hardware-address rule in the regular chain of a
// device hook: "rules_in" sees the frames an interface receives, "rules_out" those
// it sends.
std::vector<std::string> etherStatements(const Rule& rule, std::string_view chain) {
  const bool in = chain == "rules_in";
  switch (rule.kind) {
    case RuleKind::etherPassARP:
      return {"ether type arp accept"};
    case RuleKind::etherBlockFrom:
      return in ? std::vector<std::string>{"ether saddr " + rule.mac + " drop"} : std::vector<std::string>{};
    case RuleKind::etherBlockTo:
      return in ? std::vector<std::string>{} : std::vector<std::string>{"ether daddr " + rule.mac + " drop"};
    default:
      return {};
  }
}

std::string deviceList(const std::vector<std::string>& devices) {
  std::string list;
  for (const auto& device : devices) {
    // A name that fails is skipped; if none is left the result is empty, and the callers then
    // write no hook.
    if (!validDevice(device)) continue;
    if (!list.empty()) list += ", ";
    list += "\"" + device + "\"";
  }
  return list;
}

std::string deviceChain(std::string_view hook, const std::string& devices) {
  return "type filter hook " + std::string(hook) + " devices = { " + devices + " } priority 0; policy accept;";
}

// The nft statements of one rule, in the chain "rules". A pf "keep state" also
// passes the answers of what it passed: they belong to a connection that the
// matching side began, which conntrack's original direction names.
std::vector<std::string> statements(const Rule& rule) {
  // An nft verdict ends the walk through the chain at once, as pf's "quick" does, so the first
  // rule that fits decides. An accept ends only this base chain; a drop in another anchor's table
  // still holds.
  switch (rule.kind) {
    case RuleKind::blockFromTable:
      return {"ip saddr @" + rule.table + " drop"};
    case RuleKind::blockToTable:
      return {"ip daddr @" + rule.table + " drop"};
    case RuleKind::passLoopback:
      // A packet has its input interface on the input hook and its output interface on the output
      // hook, so each direction needs its own match. pf's lo0 is lo on Linux.
      return {"iifname \"lo\" accept", "oifname \"lo\" accept"};
    case RuleKind::passFrom:
      return {"ip saddr { " + joined(rule.addresses) + " } accept",
              "ct original ip saddr { " + joined(rule.addresses) + " } accept"};
    case RuleKind::passTo:
      return {"ip daddr { " + joined(rule.addresses) + " } accept",
              "ct original ip daddr { " + joined(rule.addresses) + " } accept"};
    case RuleKind::passDHCP:
      // The answer travels from port 67 to 68, the reverse of the first statement, but its
      // connection began as 68 to 67.
      return {"udp sport 68 udp dport 67 accept",
              "meta l4proto udp ct original proto-src 68 ct original proto-dst 67 accept"};
    case RuleKind::blockAll:
      return {"drop"};
    default:
      return {};
  }
}

std::string baseChain(std::string_view hook) {
  return "type filter hook " + std::string(hook) + " priority 0; policy accept;";
}

}  // namespace

bool validAnchor(std::string_view anchor) {
  if (anchor.empty() || anchor.size() > maxAnchorLength || !(isLetter(anchor[0]) || isDigit(anchor[0]))) return false;
  return std::all_of(anchor.begin(), anchor.end(),
                     [](char c) { return isLetter(c) || isDigit(c) || c == '.' || c == '_' || c == '-' || c == '/'; });
}

std::string tableName(std::string_view anchor) { return std::string(tablePrefix) + std::string(anchor); }

base::Expected<RuleSet, std::string> parse(std::string_view text) {
  RuleSet set;
  std::set<std::string> declared;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    // A last line without a newline has end equal to the size, and the cap keeps end + 1 from
    // running past it.
    text.remove_prefix(std::min(end + 1, text.size()));
    ++number;
    const auto refuse = [number](const std::string& why) {
      return base::Unexpected("line " + std::to_string(number) + ": " + why);
    };
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    auto shape = shapeOf(line);
    if (!shape) return refuse(shape.error());
    // The one form that is not a rule. Its list may be empty, which declares a table without
    // addresses.
    if (shape->form == "table <> persist {}") {
      if (!declared.insert(*shape->name).second) return refuse("table <" + *shape->name + "> declared twice");
      set.tables.push_back({.name = *shape->name, .addresses = shape->list});
      continue;
    }
    const auto form = ruleForms().find(shape->form);
    if (form == ruleForms().end()) return refuse("not a rule this tool takes: " + std::string(line.substr(0, 80)));
    Rule rule{.kind = form->second, .table = {}, .addresses = shape->list, .mac = shape->mac.value_or("")};
    if (shape->name) {
      if (!declared.contains(*shape->name)) return refuse("table <" + *shape->name + "> is not declared");
      rule.table = *shape->name;
    }
    // An empty list would come out as "ip saddr {  } accept", a match without an address.
    if (shape->hasList && shape->list.empty()) return refuse("empty address list");
    set.rules.push_back(std::move(rule));
  }
  return set;
}

std::string loadScript(std::string_view anchor, const RuleSet& rules, bool filtering,
                       const std::vector<std::string>& devices) {
  const std::string table = "inet " + tableName(anchor);
  // The removal comes first, so sets, rules and hooks of an earlier load do not mix with the new
  // ones. nft applies one script as a single transaction, so packets do not meet the gap in
  // between.
  std::string script = flushScript(anchor);
  if (rules.tables.empty() && rules.rules.empty()) return script;
  script.append("table ").append(table).append(" {\n");
  for (const auto& set : rules.tables) {
    script.append("  set ").append(set.name).append(" { type ipv4_addr;");
    if (!set.addresses.empty()) script.append(" elements = { ").append(joined(set.addresses)).append(" };");
    script.append(" }\n");
  }
  script.append("  chain rules {\n");
  for (const auto& rule : rules.rules) {
    for (const auto& statement : statements(rule)) script.append("    ").append(statement).append("\n");
  }
  script.append("  }\n");
  if (filtering) {
    for (const auto hook : hooks) {
      // The accept policy lets through what no rule decided; blocking the rest takes a "block drop
      // quick all" at the end of the anchor.
      script.append("  chain ").append(hook).append(" { ").append(baseChain(hook)).append(" jump rules; }\n");
    }
  }
  script.append("}\n");
  if (std::none_of(rules.rules.begin(), rules.rules.end(), [](const Rule& rule) { return isEther(rule.kind); })) {
    return script;
  }
  script.append("table netdev ").append(tableName(anchor)).append(" {\n");
  // Both regular chains are written even when one stays empty, because filteringScript later jumps
  // to both by name.
  for (const auto& [hook, chain] : deviceHooks) {
    script.append("  chain ").append(chain).append(" {\n");
    for (const auto& rule : rules.rules) {
      for (const auto& statement : etherStatements(rule, chain)) script.append("    ").append(statement).append("\n");
    }
    script.append("  }\n");
  }
  const std::string list = deviceList(devices);
  if (filtering && !list.empty()) {
    for (const auto& [hook, chain] : deviceHooks) {
      script.append("  chain ").append(hook).append(" { ").append(deviceChain(hook, list));
      script.append(" jump ").append(chain).append("; }\n");
    }
  }
  script.append("}\n");
  return script;
}

std::string flushScript(std::string_view anchor) {
  // Adding first makes the delete valid whether or not the table exists.
  std::string script;
  // Both families are removed, so an older netdev table goes away even if the new rules have no
  // hardware addresses.
  for (const std::string_view family : {"inet", "netdev"}) {
    const std::string table = std::string(family) + " " + tableName(anchor);
    script.append("add table ").append(table).append("\ndelete table ").append(table).append("\n");
  }
  return script;
}

std::string filteringScript(const std::vector<std::string>& tables, bool filtering, const std::vector<std::string>& devices) {
  std::string script;
  const std::string list = deviceList(devices);
  for (const auto& table : tables) {
    if (table.starts_with("inet ")) {
      for (const auto hook : hooks) {
        const std::string chain = table + " " + std::string(hook);
        // Adding a chain that exists is no error, so flush and delete work in either state. The
        // flush also drops an earlier jump, so switching on twice leaves one jump and not two.
        script.append("add chain ").append(chain).append(" { ").append(baseChain(hook)).append(" }\n");
        script.append("flush chain ").append(chain).append("\n");
        if (filtering) {
          script.append("add rule ").append(chain).append(" jump rules\n");
        } else {
          script.append("delete chain ").append(chain).append("\n");
        }
      }
      continue;
    }
    // A device hook is made anew each time: its interfaces are those of now.
    for (const auto& [hook, target] : deviceHooks) {
      const std::string chain = table + " " + std::string(hook);
      // The bare add makes the flush and delete valid when the chain is missing. With filtering
      // off or no usable interface, the chain then stays deleted.
      script.append("add chain ").append(chain).append("\n");
      script.append("flush chain ").append(chain).append("\n");
      script.append("delete chain ").append(chain).append("\n");
      if (filtering && !list.empty()) {
        script.append("add chain ").append(chain).append(" { ").append(deviceChain(hook, list)).append(" }\n");
        script.append("add rule ").append(chain).append(" jump ").append(target).append("\n");
      }
    }
  }
  return script;
}

std::vector<std::string> anchorTables(std::string_view listing) {
  std::vector<std::string> found;
  while (!listing.empty()) {
    const std::size_t end = std::min(listing.find('\n'), listing.size());
    const auto words = tokens(listing.substr(0, end));
    listing.remove_prefix(std::min(end + 1, listing.size()));
    // Exactly three words are taken, so a line with more after the name, such as "table inet vek_c
    // flags dormant", is passed over.
    if (words.size() != 3 || words[0] != "table" || (words[1] != "inet" && words[1] != "netdev")) continue;
    const std::string_view name = words[2];
    if (name.starts_with(tablePrefix) && validAnchor(name.substr(tablePrefix.size()))) {
      found.push_back(std::string(words[1]) + " " + std::string(name));
    }
  }
  return found;
}

}  // namespace vek::platform::NftAnchor

// NftAnchor: the packet-filter anchors of the containment helper kept as nftables
// tables. The rule texts the helper loads (address tables, block and pass rules)
// are parsed here, strictly, and written as one nft script per step; the scripts
// are pure text, so the translation is tested without the kernel.
//
// Each anchor is the table "inet vek_<anchor>" holding its address sets and a
// regular chain "rules", and, when its text has hardware-address rules, the table
// "netdev vek_<anchor>" with the regular chains "rules_in" and "rules_out".
// Filtering is on while at least one enable reference is held: then the inet table
// also has base chains on the input, output and forward hooks that jump to "rules"
// (so it filters every packet the host handles, its own and those it routes), and
// the netdev table base chains on the ingress and egress hooks of every Ethernet
// interface that jump to "rules_in" and "rules_out"; without a reference the rules
// are kept but nothing reaches them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace vek::platform::NftAnchor {

// Where the tool and what it drives live; fixed, never looked up in PATH.
inline constexpr std::string_view pfctlPath = "/usr/sbin/vek-pfctl";
inline constexpr std::string_view nftPath = "/usr/sbin/nft";
// The enable references: root-owned, gone with a reboot as /run is.
inline constexpr std::string_view referencesPath = "/run/vek/pf-references.json";
inline constexpr std::string_view tablePrefix = "vek_";

// 1 to 128 characters, each an ASCII letter, digit, ".", "_", "-" or "/", the
// first a letter or digit: names that nft takes as they are.
[[nodiscard]] bool validAnchor(std::string_view anchor);
// "vek_" followed by the anchor.
[[nodiscard]] std::string tableName(std::string_view anchor);

enum class RuleKind {
  blockFromTable,  // block drop quick from <table> to any
  blockToTable,    // block drop quick from any to <table>
  passLoopback,    // pass quick on lo0 all
  passFrom,        // pass quick from { list } to any keep state
  passTo,          // pass quick from any to { list } keep state
  passDHCP,        // pass quick proto udp from any port 68 to any port 67 keep state
  blockAll,        // block drop quick all
  etherPassARP,    // ether pass quick proto 0x0806
  etherBlockFrom,  // ether block in quick from <mac>
  etherBlockTo,    // ether block out quick to <mac>
};

struct Rule {
  RuleKind kind = RuleKind::blockAll;
  std::string table;                   // the table of blockFromTable and blockToTable
  std::vector<std::string> addresses;  // the list of passFrom and passTo, dotted
  std::string mac;                     // the hardware address of etherBlockFrom and etherBlockTo

  friend bool operator==(const Rule&, const Rule&) = default;
};

struct AddressTable {
  std::string name;
  std::vector<std::string> addresses;  // dotted

  friend bool operator==(const AddressTable&, const AddressTable&) = default;
};

struct RuleSet {
  std::vector<AddressTable> tables;  // "table <name> persist { list }"
  std::vector<Rule> rules;           // in order; the first that matches decides

  friend bool operator==(const RuleSet&, const RuleSet&) = default;
};

// The rules of a whole anchor text: one rule a line, blank lines ignored, tokens
// separated by blanks. Only the forms above are taken; addresses must be dotted
// IPv4 as inet_pton reads them, hardware addresses six pairs of lower-case hex
// digits joined by ":", a table name 1 to 31 lower-case letters, digits and "_"
// starting with a letter, declared once and before its use. Anything else is
// refused with "line <n>: <why>".
[[nodiscard]] base::Expected<RuleSet, std::string> parse(std::string_view text);

// The nft script that replaces the anchor's tables as a whole with `rules` (an
// empty rule set removes them), hooked in when `filtering`; the hardware-address
// rules on `devices` (interface names; names nft could misread are left out).
[[nodiscard]] std::string loadScript(std::string_view anchor, const RuleSet& rules, bool filtering,
                                     const std::vector<std::string>& devices);
// The nft script that removes the anchor's tables, present or not.
[[nodiscard]] std::string flushScript(std::string_view anchor);
// The nft script that hooks every one of `tables` ("<family> <name>", as
// anchorTables gives them) in, or out; netdev tables on `devices`.
[[nodiscard]] std::string filteringScript(const std::vector<std::string>& tables, bool filtering,
                                          const std::vector<std::string>& devices);
// The anchor tables named in the output of `nft list tables`, each as
// "<family> <name>" (families inet and netdev).
[[nodiscard]] std::vector<std::string> anchorTables(std::string_view listing);

}  // namespace vek::platform::NftAnchor

#include "ear/relay/ear_helper_config.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/temp_tree.h"

namespace vek::ear {
namespace {

namespace Config = VEKEarHelperConfig;

// The system's answer for a primary interface the table gives or leaves out.
base::Expected<std::string, std::string> primaryOf(const std::optional<std::string>& name) {
  if (!name) return base::Unexpected(std::string("no default route"));
  return *name;
}
using base::testing::otherUID;
using base::testing::runningUID;
using base::testing::TempTree;

TEST(VEKEarHelperConfig, NonEthernetNamesByPlainCaseSensitivePrefix) {
  // "long0" and "apple" match only because the test is a bare prefix, by way of "lo" and "ap". "u"
  // does not match, since the name must begin with the prefix and not the other way round.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"utun3", true},    {"ipsec0", true},  {"ppp0", true},   {"gif0", true},     {"stf0", true},
      {"lo0", true},      {"pdp_ip0", true}, {"awdl0", true},  {"llw0", true},     {"anpi1", true},
      {"ap1", true},      {"vmenet0", true}, {"lo", true},     {"long0", true},    {"apple", true},
      {"en0", false},     {"bridge0", false}, {"UTUN0", false}, {"Lo0", false},    {"xutun0", false},
      {"vmnet0", false},  {"pdp0", false},   {"u", false},     {"", false},
  };
  for (const auto& [name, nonEthernet] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Config::isNonEthernetName(name), nonEthernet);
  }
}

TEST(VEKEarHelperConfig, AutomaticChoice) {
  struct Case {
    std::string label;
    std::optional<std::string> primary;
    std::vector<std::string> candidates;
    std::string chosen;
    bool candidatesAsked;
  };
  const std::vector<Case> cases = {
      {"primary tunnel: first en candidate", "utun3", {"utun3", "bridge0", "en7"}, "en7", true},
      {"no en candidate: first usable one", std::nullopt, {"bridge0", "vmenet0"}, "bridge0", true},
      {"nothing at all", std::nullopt, {}, "en0", true},
      {"primary Ethernet", "en0", {"en7"}, "en0", false},
      {"primary Ethernet-like without en", "bridge0", {"en7"}, "bridge0", false},
      {"primary with a space", "en 0", {"en7"}, "en7", true},
      {"primary of 16 bytes", "en45678901234567", {"en7"}, "en7", true},
      {"empty primary", "", {"bridge1"}, "bridge1", true},
      {"only non-Ethernet candidates", "lo0",
       {"lo0", "utun0", "ipsec0", "ppp0", "gif0", "stf0", "pdp_ip0", "awdl0", "llw0", "anpi0", "ap1", "vmenet1"}, "en0",
       true},
      {"en preferred wherever it stands", std::nullopt, {"bridge0", "ap1", "en2", "en1"}, "en2", true},
      {"invalid candidates skipped", std::nullopt, {"en 1", "sixteen-bytes-xx", "", "bridge1", "en1"}, "en1", true},
      {"only invalid candidates", std::nullopt, {"en 1", "en\n"}, "en0", true},
      {"case counts for en", std::nullopt, {"EN1", "en1"}, "en1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int asked = 0;
    const auto chosen = Config::autoInterface([&] { return primaryOf(c.primary); },
                                              [&] {
                                                ++asked;
                                                return c.candidates;
                                              });
    EXPECT_EQ(chosen, c.chosen);
    EXPECT_EQ(asked, c.candidatesAsked ? 1 : 0);
  }
}

// Where the system reports each interface's link type, the type decides, whatever
// the name says.
TEST(VEKEarHelperConfig, AutomaticChoiceByLinkType) {
  const std::set<std::string> ethernet = {"eth0", "wlan0", "enp3s0", "ap0"};
  struct Case {
    std::string label;
    std::optional<std::string> primary;
    std::vector<std::string> candidates;
    std::string chosen;
  };
  const std::vector<Case> cases = {
      {"tunnel as the default route: first Ethernet candidate", "tun0", {"tun0", "wg0", "wlan0", "eth0"}, "wlan0"},
      {"en preferred among Ethernet candidates", "ppp0", {"wlan0", "enp3s0"}, "enp3s0"},
      {"an Ethernet primary whatever its name", "ap0", {"eth0"}, "ap0"},
      {"no Ethernet interface at all", "wg0", {"wg0", "tun1"}, "en0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Config::autoInterface([&] { return primaryOf(c.primary); }, [&] { return c.candidates; },
                                    [&](const std::string& name) { return ethernet.contains(name); }),
              c.chosen);
  }
}

// A folder of pinning files as an administrator makes it: root's, mode 0755.
class VEKEarHelperConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so for an ordinary user these tests
    // show as skipped rather than passed.
    if (runningUID() != 0) GTEST_SKIP() << "needs root: the files must belong to root";
    tree_.folder("VEK", 0755);
  }

  // The path is the same on each call, so a test must use one pinned file before it makes the
  // next.
  std::string pin(const std::string& content, mode_t mode = 0644, int owner = -1) {
    return tree_.file("VEK/pin", content, mode, owner);
  }

  // The interface chosen from `file`, counting the calls of the fallback.
  std::string chosen(const std::string& file) {
    // No pinned content in these tests spells "auto0", so that result can only have come from the
    // fallback.
    return Config::interface(file, [this] {
      ++fallbackCalls_;
      return std::string("auto0");
    });
  }

  TempTree tree_;
  int fallbackCalls_ = 0;
};

TEST_F(VEKEarHelperConfigFiles, PinnedNameTrustedOnlyFromRoot) {
  struct Case {
    std::string label;
    // A plain function pointer takes only lambdas without captures, so a case can build its files
    // solely in the tree handed to it.
    std::string (*make)(const TempTree&);
    std::string chosen;
  };
  // The contents are the same good name wherever a file is written, so a refusal comes from the
  // file or its folder and never from the name. 0664 and 0646 each add one write bit to the
  // accepted 0644, for the group and for others.
  const std::vector<Case> cases = {
      {"root's 0644 in root's 0755", [](const TempTree& t) { return t.file("VEK/f", "en5\n", 0644); }, "en5"},
      {"root's 0600", [](const TempTree& t) { return t.file("VEK/f", "en5\n", 0600); }, "en5"},
      {"group-writable", [](const TempTree& t) { return t.file("VEK/f", "en5\n", 0664); }, "auto0"},
      {"other-writable", [](const TempTree& t) { return t.file("VEK/f", "en5\n", 0646); }, "auto0"},
      {"another owner", [](const TempTree& t) { return t.file("VEK/f", "en5\n", 0644, otherUID); }, "auto0"},
      {"folder group-writable",
       [](const TempTree& t) {
         // The file keeps the accepted mode 0644, leaving the folder's group write bit as the
         // reason for refusal.
         t.folder("open", 0775);
         return t.file("open/f", "en5\n", 0644);
       },
       "auto0"},
      {"folder other-writable",
       [](const TempTree& t) {
         t.folder("open", 0757);
         return t.file("open/f", "en5\n", 0644);
       },
       "auto0"},
      {"folder of another owner",
       [](const TempTree& t) {
         // Only the folder is given another owner here; the file is made as in the accepted case.
         t.folder("theirs", 0755, otherUID);
         return t.file("theirs/f", "en5\n", 0644);
       },
       "auto0"},
      {"file a symbolic link to a good file",
       [](const TempTree& t) {
         // The target has the mode and place of the first accepted case, so being reached through
         // a link is what refuses it.
         t.file("VEK/real", "en5\n", 0644);
         return t.link("VEK/f", t.path("VEK/real"));
       },
       "auto0"},
      {"folder a symbolic link to a good folder",
       [](const TempTree& t) {
         // The file would be accepted by its direct path, as the first case shows; the path
         // returned goes through the linked folder instead.
         t.file("VEK/f", "en5\n", 0644);
         t.link("linked", t.path("VEK"));
         return t.path("linked/f");
       },
       "auto0"},
      {"missing", [](const TempTree& t) { return t.path("VEK/f"); }, "auto0"},
      {"folder missing", [](const TempTree& t) { return t.path("absent/f"); }, "auto0"},
      {"a folder", [](const TempTree& t) { return t.folder("VEK/f", 0755); }, "auto0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh tree for each case, because many of them reuse "VEK/f" as a file, a link, a folder
    // or a path with nothing there.
    TempTree tree;
    tree.folder("VEK", 0755);
    const std::string file = c.make(tree);
    // The counter belongs to the fixture and would otherwise add up over the whole loop.
    fallbackCalls_ = 0;
    EXPECT_EQ(chosen(file), c.chosen);
    // A pinned name must leave the fallback uncalled, and a refused one must call it once.
    EXPECT_EQ(fallbackCalls_, c.chosen == "auto0" ? 1 : 0);
  }
}

TEST_F(VEKEarHelperConfigFiles, PinnedNameTrimmedThenCheckedAsAName) {
  // Trimming cuts only the ends, so the line break inside "en5\nen6\n" stays and fails the name
  // check. The last case is 70003 bytes, over 64 KiB, and is refused although trimming would leave
  // "en5": the limit applies to the raw file.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"en5\n", "en5"},
      {"en5", "en5"},
      {" \ten5 \r\n\n", "en5"},
      {"\xc2\xa0" "en5\xe2\x80\xa8", "en5"},  // no-break space, line separator
      {"fifteen-bytes-x\n", "fifteen-bytes-x"},
      {"utun3\n", "utun3"},  // pinned as asked, though not Ethernet
      {"nosuch9\n", "nosuch9"},
      {"en 5\n", "auto0"},
      {"sixteen-bytes-xx\n", "auto0"},
      {"en5\nen6\n", "auto0"},
      {"\xc3\xa9n5\n", "auto0"},  // UTF-8, but not ASCII
      {"en5\xff\n", "auto0"},     // not UTF-8
      {"", "auto0"},
      {" \n", "auto0"},
      {"en5" + std::string(70000, ' '), "auto0"},  // over the reader's limit
  };
  for (const auto& [content, expected] : cases) {
    // PrintToString escapes control bytes, so cases that differ only in white space can be told
    // apart in a failure.
    SCOPED_TRACE(testing::PrintToString(content));
    fallbackCalls_ = 0;
    EXPECT_EQ(chosen(pin(content)), expected);
    EXPECT_EQ(fallbackCalls_, expected == "auto0" ? 1 : 0);
  }
}

TEST_F(VEKEarHelperConfigFiles, PromiscuousOnlyForExactlyOne) {
  // The comparison is of text, not of numbers, so "01" is off. "1\xff" falls at the UTF-8 check,
  // while the fullwidth digit passes it and then differs from the ASCII "1".
  const std::vector<std::pair<std::string, bool>> cases = {
      {" 1 \n", true}, {"1", true},    {"\t1\r\n", true}, {"1x", false}, {"01", false},   {"0", false},
      {"", false},     {"1 1", false}, {"true", false},   {"1\xff", false}, {"\xef\xbc\x91", false},  // fullwidth 1
  };
  for (const auto& [content, on] : cases) {
    SCOPED_TRACE(testing::PrintToString(content));
    EXPECT_EQ(Config::promiscuous(pin(content)), on);
  }
  // The content alone would turn the mode on, so the group write bit is what decides.
  EXPECT_FALSE(Config::promiscuous(pin("1\n", 0664)));
  EXPECT_FALSE(Config::promiscuous(tree_.path("VEK/absent")));
}

TEST_F(VEKEarHelperConfigFiles, RootOnlyGivesTheWholeTextVerbatim) {
  EXPECT_EQ(Config::rootOnly(pin(" en5 \r\n")), " en5 \r\n");
  EXPECT_EQ(Config::rootOnly(pin("")), "");
  EXPECT_FALSE(Config::rootOnly(pin("en5\xc3")).has_value());  // a sequence cut short
  EXPECT_FALSE(Config::rootOnly(pin("en5\n", 0664)).has_value());
}

}  // namespace
}  // namespace vek::ear

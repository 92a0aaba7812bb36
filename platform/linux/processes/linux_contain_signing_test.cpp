// The termination rules' signing facts of the test program itself, registered in a
// registry in a private folder under the root-owned-file rules.
#include "platform/linux/processes/linux_contain_signing.h"

#include "base/root_file.h"
#include "platform/linux/processes/code_identity_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/temp_tree.h"
#include "platform/code_signing.h"
#include "platform/linux/processes/code_identity_registry.h"

namespace vek::platform {
namespace {

namespace fs = std::filesystem;
using base::CodeAnchor;
using base::CodeFacts;
using contain::ContainSigningFacts;
using base::testing::otherUID;
using base::testing::runningUID;
using base::testing::TempTree;

constexpr std::string_view team = "ABCDE12345";

// /proc/self/exe opens the file this process runs, so the digest is that of the executable looked
// up for getpid(). The registry entry is written under this digest, and one differing byte would
// leave the program unlisted.
base::VEKSHA256::Digest selfDigest() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return base::VEKSHA256::hash(text.str());
}

// The members depend on their order: registry is built from tree, and signing from registry. The
// file itself is written later, by trustedRegistry, so signing has to read it when asked and not
// when built.
class LinuxContainSigningTest : public ::testing::Test {
 protected:
  // A trusted registry that lists the test program with `facts`.
  void trustedRegistry(const CodeFacts& facts) const {
    tree.folder("etc", 0755);
    // An earlier case may have left a link or another user's file at this path; removing it first
    // lets the next write create a plain file.
    fs::remove(registry);
    tree.file("etc/code-identity.json",
              "{\"version\":1,\"executables\":[" + CodeIdentityRegistry::entry(self, facts) + "]}", 0644);
  }

  TempTree tree;
  const std::string registry = tree.path("etc/code-identity.json");
  const base::VEKSHA256::Digest self = selfDigest();
  LinuxContainSigning signing{registry, runningUID(), std::string(team)};
};

TEST_F(LinuxContainSigningTest, FactsFollowTheRegisteredAnchorAndTeam) {
  struct Case {
    std::string name;
    CodeFacts registered;
    ContainSigningFacts facts;
  };
  // The apple anchor sets both platform flags. Under appleGeneric the team decides: ABCDE12345
  // equals the team given to signing and ZZZZZ99999 does not, so the last case expects all flags
  // false.
  const std::vector<Case> cases = {
      {"the OS maker's code", {CodeAnchor::apple, "org.debian.tests", "", {}}, {.appleSigned = true, .platform = true}},
      {"the product's code", {CodeAnchor::appleGeneric, "com.vek.tests", std::string(team), {}}, {.vekTeam = true}},
      {"another team's code", {CodeAnchor::appleGeneric, "com.other.tests", "ZZZZZ99999", {}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    trustedRegistry(c.registered);
    EXPECT_EQ(signing.facts(::getpid()), c.facts);
  }
  tree.file("etc/code-identity.json", "{\"version\":1,\"executables\":[]}", 0644);
  EXPECT_EQ(signing.facts(::getpid()), ContainSigningFacts{}) << "unlisted code is unsigned";
  // Four questions, one hash: rewriting the registry leaves the executable unchanged, so its
  // cached digest still serves.
  EXPECT_EQ(signing.executablesHashed(), 1U);
}

TEST_F(LinuxContainSigningTest, AnUntrustedRegistryMakesEverySignatureUnreadable) {
  const CodeFacts platformCode{CodeAnchor::apple, "org.debian.tests", "", {}};
  struct Case {
    std::string name;
    std::function<void()> spoil;
    bool needsRoot = false;
  };
  const std::vector<Case> cases = {
      {"group-writable file", [&] { ::chmod(registry.c_str(), 0664); }},
      {"other-writable file", [&] { ::chmod(registry.c_str(), 0646); }},
      {"group-writable folder", [&] { tree.folder("etc", 0775); }},
      {"file of another owner", [&] { tree.file("etc/code-identity.json", "{}", 0644, otherUID); }, true},
      {"link to a good registry",
       [&] {
         // The real file keeps its good contents and mode, so the link alone is what gets it
         // refused.
         fs::rename(registry, tree.path("etc/real.json"));
         tree.link("etc/code-identity.json", tree.path("etc/real.json"));
       }},
      {"missing", [&] { fs::remove(registry); }},
      {"malformed", [&] { std::ofstream(registry, std::ios::app) << "}"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && runningUID() != 0) continue;
    fs::remove(tree.path("etc/real.json"));
    trustedRegistry(platformCode);
    // Shows that the registry was good before the spoiling, so the none below comes from the
    // spoiling alone. It also leaves a good reading in the cache, which must not hide the change.
    ASSERT_EQ(signing.facts(::getpid()), (ContainSigningFacts{.appleSigned = true, .platform = true}));
    c.spoil();
    EXPECT_EQ(signing.facts(::getpid()), std::nullopt) << "unreadable, not unsigned: the signing refusals must hold";
  }
}

// The registry is read once per question and parsed once per version of the file;
// one spoilt while the target is hashed changes nothing in that answer, and makes
// the next one unreadable, never unsigned.
TEST_F(LinuxContainSigningTest, OneReadingOfTheRegistryAnswersOneQuestion) {
  const ContainSigningFacts platformFacts{.appleSigned = true, .platform = true};
  trustedRegistry({CodeAnchor::apple, "org.debian.tests", "", {}});
  bool spoil = false;
  // facts() takes the registry's current reading before it asks for the digest, so a chmod in here
  // falls between the two steps of one question. spoil is captured by reference, which lets the
  // test switch it on for a single question.
  LinuxContainSigning spoiling(registry, runningUID(), std::string(team), [&](int fd) {
    if (spoil) ::chmod(registry.c_str(), 0666);
    return hashFile(fd);
  });
  for (int question = 0; question < 3; ++question) EXPECT_EQ(spoiling.facts(::getpid()), platformFacts);
  EXPECT_EQ(spoiling.registryReads(), 1U) << "an unchanged file is parsed once";

  spoil = true;
  EXPECT_EQ(spoiling.facts(::getpid()), platformFacts) << "answered from the reading taken before the change";
  // Stops further chmods, but the file keeps mode 0666, so the next question meets the change and
  // refuses it. That attempt raises the count from 1 to 2.
  spoil = false;
  EXPECT_EQ(spoiling.facts(::getpid()), std::nullopt) << "then unreadable";
  EXPECT_EQ(spoiling.registryReads(), 2U);

  trustedRegistry({CodeAnchor::appleGeneric, "com.vek.tests", std::string(team), {}});
  EXPECT_EQ(spoiling.facts(::getpid()), ContainSigningFacts{.vekTeam = true}) << "a new file is read at once";
}

TEST_F(LinuxContainSigningTest, AGoneProcessHasNoFacts) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(signing.facts(child), std::nullopt);
  EXPECT_EQ(signing.facts(0), std::nullopt);
}

TEST(DefaultContainSigning, ReadsTheSystemRegistry) {
  // What to expect depends on the machine, so the test works it out: it reads the same path
  // itself, with the same required owner 0, instead of needing an installed registry.
  const auto signing = defaultContainSigning();
  ASSERT_NE(signing, nullptr);
  // Facts exist exactly when the system's registry can be trusted.
  const bool trusted = base::RootFile::read(std::string(CodeIdentityRegistry::path), 0, CodeIdentityRegistry::maxBytes)
                           .has_value();
  EXPECT_EQ(signing->facts(::getpid()).has_value(), trusted);
}

}  // namespace
}  // namespace vek::platform

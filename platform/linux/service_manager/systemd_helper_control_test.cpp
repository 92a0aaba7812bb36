/*
 * Runs SystemdHelperControl on a temporary root and a temporary shipping folder, both filled from
 * the packaged unit files, and checks the state it reports, what registering writes and what the
 * administrator is told. ship, install and enable each put one stage in place, so a test can stop
 * at a stage or leave one out. The fixture's tests need a real systemctl and are skipped without
 * it; the verdict test at the end works on plain strings.
 */
#include "platform/linux/service_manager/testing/helper_units.h"
#include "platform/linux/service_manager/systemd_helper_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/temp_folder.h"
#include "ear/client/helper_service_control.h"

namespace vek::platform {
namespace {

namespace fs = std::filesystem;
using ear::HelperServiceState;

// The units as the package ships them.
const fs::path packagedUnits = fs::path(VEK_SOURCE_DIR) / "packaging" / "systemd";

// A system root of the test's own and a folder the application ships units in.
class SystemdHelperControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/systemctl")) GTEST_SKIP() << "no systemctl here";
    fs::create_directories(root());
    fs::create_directories(shipped());
  }

  fs::path root() const { return folder_.path() / "root"; }
  fs::path shipped() const { return folder_.path() / "app"; }

  void ship(const std::vector<std::string>& units) const {
    for (const auto& unit : units) fs::copy_file(packagedUnits / unit, shipped() / unit);
  }
  // With an empty folder name and no units, as the cases that install nothing pass, this leaves
  // the root as it was.
  void install(std::string_view folder, const std::vector<std::string>& units) const {
    fs::create_directories(root() / folder);
    for (const auto& unit : units) fs::copy_file(packagedUnits / unit, root() / folder / unit);
  }
  // The administrator's approval, on the test's root.
  void enable() const {
    // Only the enabling step is asked for, so the units must already be in the root. A failed
    // assertion here returns from this helper alone, and the calling test goes on.
    const auto done = testing::placeHelperUnits(root(), packagedUnits, {.ship = false, .install = false, .enable = true});
    ASSERT_TRUE(done) << done.error();
  }

  SystemdHelperControl control(std::uint32_t user = 0) {
    // The callback writes to the fixture's told_, so every control made here adds to the same list
    // and must not be used after the fixture is gone.
    return SystemdHelperControl({.root = root(),
                                 .shippedUnits = shipped(),
                                 .effectiveUser = user,
                                 .tell = [this](std::string_view text) { told_.emplace_back(text); }});
  }

  // Each TEST_F gets its own fixture and so its own folder; cases looped over inside one test
  // share it and have to clear it themselves.
  base::testing::TempFolder folder_{"vek-units"};
  std::vector<std::string> told_;
};

const std::vector<std::string> both = {"com.vek.ear.helper.socket", "com.vek.ear.helper.service"};
const std::vector<std::string> socketOnly = {"com.vek.ear.helper.socket"};

TEST_F(SystemdHelperControlTest, StateFollowsShippedInstalledAndEnabled) {
  struct Case {
    std::string name;
    std::vector<std::string> shipped;
    std::string_view folder;
    std::vector<std::string> installed;
    bool enabled;
    HelperServiceState state;
  };
  // The rows climb one stage at a time, with half-done stages between: one unit of two never
  // counts. The last row shows the order of the checks, as units that are installed and enabled
  // still give notFound when the application ships none.
  const std::vector<Case> cases = {
      {"nothing shipped", {}, "", {}, false, HelperServiceState::notFound},
      {"only the socket shipped", socketOnly, "", {}, false, HelperServiceState::notFound},
      {"shipped, not installed", both, "", {}, false, HelperServiceState::notRegistered},
      {"only the socket installed", both, SystemdHelperControl::installFolder, socketOnly, false,
       HelperServiceState::notRegistered},
      {"installed by registering, not enabled", both, SystemdHelperControl::installFolder, both, false,
       HelperServiceState::requiresApproval},
      {"installed by the package, not enabled", both, SystemdHelperControl::packageFolder, both, false,
       HelperServiceState::requiresApproval},
      {"installed and enabled", both, SystemdHelperControl::installFolder, both, true, HelperServiceState::enabled},
      {"installed by the package and enabled", both, SystemdHelperControl::packageFolder, both, true,
       HelperServiceState::enabled},
      {"installed but not shipped", {}, SystemdHelperControl::packageFolder, both, true, HelperServiceState::notFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whatever the previous case left would count for this one, and copy_file fails on a file that
    // already exists.
    fs::remove_all(root());
    fs::remove_all(shipped());
    // Called by hand to make the two emptied folders again; ship copies into a folder that has to
    // exist.
    SetUp();
    ship(c.shipped);
    install(c.folder, c.installed);
    if (c.enabled) enable();
    EXPECT_EQ(control().state(), c.state);
  }
}

TEST_F(SystemdHelperControlTest, RegisteringInstallsTheShippedUnitsAndApprovalIsTheAdministrators) {
  ship(both);
  auto helper = control();
  // One call takes the helper from shipped only to requiresApproval: the units get installed and
  // the administrator is told once.
  const auto outcome = ear::HelperApprovalFlow::evaluate(helper);
  EXPECT_EQ(outcome, (ear::HelperApprovalOutcome{HelperServiceState::requiresApproval, true, std::nullopt}));
  for (const auto& unit : both) {
    SCOPED_TRACE(unit);
    const fs::path installed = root() / SystemdHelperControl::installFolder / unit;
    EXPECT_EQ(base::testing::contents(installed), base::testing::contents(packagedUnits / unit));
    struct stat info {};
    ASSERT_EQ(::stat(installed.c_str(), &info), 0);
    // The mask keeps the set-id and sticky bits along with the permissions, so the comparison also
    // shows that none of them is set.
    EXPECT_EQ(info.st_mode & 07777, 0644U);
    // The owner is checked only when the test itself runs as root.
    if (::geteuid() == 0) {
      EXPECT_EQ(info.st_uid, 0U);
    }
  }
  ASSERT_EQ(told_.size(), 1U);
  EXPECT_EQ(told_[0],
            "an administrator approves the helper with: systemctl daemon-reload && systemctl enable --now "
            "com.vek.ear.helper.socket");

  enable();
  EXPECT_EQ(ear::HelperApprovalFlow::evaluate(helper),
            (ear::HelperApprovalOutcome{HelperServiceState::enabled, false, std::nullopt}));
  // The count stays at one: evaluating an enabled helper sends no further message.
  EXPECT_EQ(told_.size(), 1U);
}

TEST_F(SystemdHelperControlTest, RegisteringFailsForOthersThanRootAndForUnreadableUnits) {
  ship(both);
  // The user id is only a value in the setup, so the refusal can be tested whoever runs the test.
  auto notRoot = control(1000);
  const auto refused = ear::HelperApprovalFlow::evaluate(notRoot);
  EXPECT_EQ(refused, (ear::HelperApprovalOutcome{HelperServiceState::notRegistered, false,
                                                 "installing the helper's units needs root"}));
  // The refusal comes before the folder is made, so the root is untouched.
  EXPECT_FALSE(fs::exists(root() / SystemdHelperControl::installFolder));

  // Shipped, then gone before it could be copied: the unit that is left counts for nothing.
  fs::remove(shipped() / both[1]);
  // A folder under the unit's name cannot be read as a file even by root, whom file permissions
  // would not stop. It is no regular file either, which is why the state below is notFound
  // although the socket is still shipped.
  fs::create_directory(shipped() / both[1]);
  const auto unreadable = control().registerHelper();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "cannot read " + (shipped() / both[1]).string());
  EXPECT_EQ(control().state(), HelperServiceState::notFound);
}

TEST_F(SystemdHelperControlTest, ASystemctlThatCannotRunLeavesTheHelperUnapproved) {
  ship(both);
  install(SystemdHelperControl::installFolder, both);
  enable();
  // The units are enabled on disk, so the failed systemctl run is the only reason for
  // requiresApproval here.
  SystemdHelperControl broken({.root = root(), .shippedUnits = shipped(), .effectiveUser = 0, .tell = nullptr,
                               .systemctl = (folder_.path() / "no-such-systemctl").string()});
  EXPECT_EQ(broken.state(), HelperServiceState::requiresApproval);
  broken.openApprovalSettings();  // nowhere to tell: nothing happens
}

TEST(IsEnabledVerdict, OnlyAUnitThatStartsOnItsOwnIsEnabled) {
  struct Case {
    int status;
    std::string output;
    bool enabled;
  };
  // Status and text are both needed: "static" with 0 fails on its text, "enabled" with 1 on its
  // status. "enabledx" would pass if only the start of the line were compared.
  const std::vector<Case> cases = {
      {0, "enabled\n", true},   {0, "enabled-runtime\n", true}, {1, "disabled\n", false}, {0, "static\n", false},
      {0, "indirect\n", false}, {1, "masked\n", false},         {1, "", false},           {1, "enabled\n", false},
      {0, "enabledx\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(isEnabledVerdict(c.status, c.output), c.enabled);
  }
}

}  // namespace
}  // namespace vek::platform

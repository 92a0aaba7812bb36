#include "contain/service/contain_environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/temp_folder.h"

namespace vek::contain {
namespace {

namespace fs = std::filesystem;

// A damaged state file keeps its bytes under a name dated by its own last change,
// whatever later replaces it; looking at it again finds it kept.
TEST(KeepStateAside, KeepsTheBytesUnderADatedNameOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "state files are root's: run as root";
  const base::testing::TempFolder folder("vek-state");
  const std::string path = (folder.path() / "quarantine.json").string();
  std::ofstream(path) << "{damaged";
  const struct utimbuf when {.actime = 1766067303, .modtime = 1766067303};  // 2025-12-18T14:15:03Z
  ASSERT_EQ(::utime(path.c_str(), &when), 0);
  const std::string aside = path + ".damaged-20251218T141503Z";

  EXPECT_EQ(keepStateAside(path), (KeptAside{aside, true}));
  EXPECT_EQ(keepStateAside(path), (KeptAside{aside, false}));
  ASSERT_TRUE(writeRootFile({'{', '}'}, path));
  EXPECT_EQ(base::testing::contents(aside), "{damaged") << "replacing the file leaves the kept bytes alone";
  EXPECT_EQ(keepStateAside((folder.path() / "missing.json").string()), std::nullopt);
  fs::create_directory(folder.path() / "folder.json");
  EXPECT_EQ(keepStateAside((folder.path() / "folder.json").string()), std::nullopt);
}

}  // namespace
}  // namespace vek::contain

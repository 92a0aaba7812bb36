/*
 * Runs replaceFile on real files inside a TempFolder, mostly with both ways of naming the
 * temporary file. The outcome is judged from outside: the target's content, mode or owner, the
 * opening words of the error, and the folder's listing, where a forgotten temporary file would
 * show up. Two tests change process-wide state, the file-creation mask and the file size limit,
 * and undo it at scope exit so that later tests don't inherit it.
 */
#include "base/atomic_file.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/testing/temp_folder.h"

namespace vek::base {
namespace {

namespace fs = std::filesystem;
using testing::contents;
using testing::TempFolder;
using Temporary = AtomicWriteOptions::Temporary;

// Masks off the file type that st_mode also carries. A failed stat gives 0, which differs from the
// mode expected here, so it fails the comparison.
mode_t modeOf(const fs::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Holds the process's file-creation mask for one scope: umask returns the mask it replaces, and
// the destructor puts that back. A copy would restore it a second time, hence no copying.
class MaskScope {
 public:
  explicit MaskScope(mode_t mask) : previous_(::umask(mask)) {}
  MaskScope(const MaskScope&) = delete;
  MaskScope& operator=(const MaskScope&) = delete;
  ~MaskScope() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST(AtomicFile, ReplacesWholeWithTheAskedModeWhateverTheMask) {
  for (const Temporary temporary : {Temporary::unique, Temporary::processID}) {
    // Under mask 077, a mode of 0644 given to open alone would end up as 0600; the check passes
    // because replaceFile sets the mode again with fchmod.
    for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(temporary)) + " mask " + std::to_string(mask));
      const MaskScope scope(mask);
      TempFolder folder;
      const fs::path target = folder.path() / "state";
      // The two writes ask for different modes, so the result shows that the mode comes from the
      // latest options and not from the file being replaced.
      ASSERT_TRUE(replaceFile(target, bytesOf("old"), {.mode = 0600, .temporary = temporary}));
      ASSERT_TRUE(replaceFile(target, bytesOf("new content"), {.mode = 0644, .temporary = temporary}));
      EXPECT_EQ(contents(target), "new content");
      EXPECT_EQ(modeOf(target), 0644U);
      EXPECT_EQ(folder.names(), std::vector<std::string>{"state"}) << "no temporary file left";
    }
  }
}

TEST(AtomicFile, ALeftoverOfThisProcessIsReplacedNotWrittenThrough) {
  TempFolder folder;
  const fs::path target = folder.path() / "state";
  const fs::path elsewhere = folder.path() / "elsewhere";
  // A link where the temporary file goes must not carry the write to its target.
  fs::create_symlink(elsewhere, target.string() + ".tmp." + std::to_string(::getpid()));
  ASSERT_TRUE(replaceFile(target, bytesOf("new"), {.temporary = Temporary::processID}));
  EXPECT_EQ(contents(target), "new");
  // Had the write followed the link, this file would now exist; createTemporary unlinks the link
  // itself before it opens the name exclusively.
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_EQ(folder.names(), std::vector<std::string>{"state"});
}

TEST(AtomicFile, AFailureSaysWhyAndLeavesTheOldFile) {
  TempFolder folder;
  fs::create_directory(folder.path() / "taken");
  // Makes `taken` a folder that is not empty, and gives the loop below content that must survive
  // the failed renames.
  std::ignore = replaceFile(folder.path() / "taken" / "inside", bytesOf("kept"));
  struct Case {
    const char* name;
    fs::path target;
    std::string says;
  };
  // The cases fail at opposite ends: at creation, with no temporary file yet, and at the rename,
  // when a fully written one has to be removed.
  const std::vector<Case> cases = {
      {"missing folder", folder.path() / "absent" / "state", "cannot create a temporary file in " + (folder.path() / "absent").string()},
      // A rename cannot replace a folder that has something in it.
      {"over a full folder", folder.path() / "taken", "cannot rename the temporary file over " + (folder.path() / "taken").string()},
  };
  for (const auto& c : cases) {
    for (const Temporary temporary : {Temporary::unique, Temporary::processID}) {
      SCOPED_TRACE(c.name);
      const auto written = replaceFile(c.target, bytesOf("new"), {.temporary = temporary});
      ASSERT_FALSE(written);
      // rfind from position 0 matches only a prefix, which leaves the system's own message after
      // it unchecked.
      EXPECT_EQ(written.error().rfind(c.says, 0), 0U) << written.error();
      EXPECT_EQ(folder.names(), std::vector<std::string>{"taken"});
      EXPECT_EQ(contents(folder.path() / "taken" / "inside"), "kept");
    }
  }
}

// A file system that takes the temporary file but not all of its bytes (full, or
// over quota) must leave the old file whole, not replace it with the part written.
TEST(AtomicFile, AWriteThatStopsShortLeavesTheOldFile) {
  TempFolder folder;
  const fs::path target = folder.path() / "state";
  ASSERT_TRUE(replaceFile(target, bytesOf("the old state")));
  // The limit and the signal it raises, for this test only.
  struct TinyFileLimit {
    rlimit saved{};
    // By default SIGXFSZ ends the process; ignored, the write fails with EFBIG instead. This
    // initializer runs before the constructor's body, so the signal is already ignored when the
    // limit drops.
    void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
    TinyFileLimit() {
      ::getrlimit(RLIMIT_FSIZE, &saved);
      rlimit tiny = saved;
      // Only the soft limit drops, since an unprivileged process can raise that again up to the
      // hard limit. The first write stops after 4 bytes, and the next one in writeAll fails.
      tiny.rlim_cur = 4;
      ::setrlimit(RLIMIT_FSIZE, &tiny);
    }
    ~TinyFileLimit() {
      ::setrlimit(RLIMIT_FSIZE, &saved);
      std::signal(SIGXFSZ, previous);
    }
  };
  {
    const TinyFileLimit limit;
    for (const Temporary temporary : {Temporary::unique, Temporary::processID}) {
      const auto written = replaceFile(target, bytesOf("a new state longer than the limit"), {.temporary = temporary});
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().rfind("cannot write " + target.string(), 0), 0U) << written.error();
    }
  }
  EXPECT_EQ(contents(target), "the old state");
  EXPECT_EQ(folder.names(), std::vector<std::string>{"state"});
}

TEST(AtomicFile, GivesTheNewFileItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  TempFolder folder;
  const fs::path target = folder.path() / "state";
  // An owner other than root is needed here, as a file created by root would belong to user 0 even
  // without the fchown.
  ASSERT_TRUE(replaceFile(target, bytesOf("x"), {.owner = std::pair<uid_t, gid_t>{65534, 65534}}));
  struct stat info{};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534U);
  EXPECT_EQ(info.st_gid, 65534U);
}

}  // namespace
}  // namespace vek::base

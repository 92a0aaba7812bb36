/*
 * Exercises the ownership and permission checks on real files in a temporary tree, where each
 * fixture breaks one rule so that the expected message shows which check refused it. Folder checks
 * come first, then reads, which add checks on the opened file, then atomic writes, which must
 * either replace the target or leave the folder as it was. Cases that need entries owned by a
 * second user run only as root, since only root can give files away; the others use the uid of the
 * test process.
 */
#include "base/root_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/file_io.h"
#include "base/testing/temp_tree.h"

namespace vek::base {
namespace {

using testing::otherUID;
using testing::runningUID;
using testing::TempTree;

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

bool root() { return runningUID() == 0; }

TEST(RootFile, DirectoryProblemsInOrder) {
  TempTree tree;
  const std::uint32_t uid = runningUID();
  EXPECT_EQ(RootFile::dirProblem(tree.folder("good", 0755), uid), std::nullopt);
  EXPECT_EQ(RootFile::dirProblem(tree.path("absent"), uid), "directory " + tree.path("absent") + " missing");
  EXPECT_EQ(RootFile::dirProblem(tree.file("plain", "x"), uid), tree.path("plain") + " is not a directory");
  // The link leads to a folder that passes, yet it is refused: lstat describes the link itself.
  EXPECT_EQ(RootFile::dirProblem(tree.link("linked", tree.path("good")), uid), tree.path("linked") + " is not a directory");
  EXPECT_EQ(RootFile::dirProblem(tree.folder("open", 0777), uid), tree.path("open") + " is group/other writable");
  // Mode 0775 sets only the group's write bit (020), so this shows that group access alone is
  // enough to refuse.
  EXPECT_EQ(RootFile::dirProblem(tree.folder("group", 0775), uid), tree.path("group") + " is group/other writable");
  // Asking for a different uid makes the owner check fail without needing root to change the
  // owner.
  EXPECT_EQ(RootFile::dirProblem(tree.path("good"), uid + 1), tree.path("good") + " not owned by uid " + std::to_string(uid + 1));
}

// Every folder on the way counts: whoever may rename one above could put another
// folder in its place.
TEST(RootFile, PathProblemsAnywhereAbove) {
  if (!root()) GTEST_SKIP() << "needs root to give folders to another user";
  TempTree tree;
  tree.folder("good", 0755);
  tree.folder("good/inner", 0755);
  tree.folder("open", 0777);
  tree.folder("open/inner", 0755);
  tree.folder("group", 0775);
  tree.folder("group/inner", 0755);
  tree.folder("theirs", 0755, otherUID);
  // The inner folder is root's and would pass alone; only the walk through its parent finds the
  // problem.
  tree.folder("theirs/inner", 0755);
  // The leading 1 is the sticky bit. It excuses the write bits for a root-owned folder on the way
  // down, but not when that folder is the one asked about.
  tree.folder("sticky", 01777);
  tree.folder("sticky/mine", 0755);
  tree.folder("sticky/theirs", 0755, otherUID);
  tree.folder("sticky/theirs/inner", 0755);
  tree.link("linked", tree.path("good"));
  struct Case {
    const char* name;
    std::string dir;
    std::optional<std::string> problem;
  };
  // The walk goes from the root downwards and reports the first folder that fails, so the messages
  // name the ancestor and not the inner folder. The cases without a problem also need the folders
  // above the temporary tree to pass.
  const Case cases[] = {
      {"root's all the way", tree.path("good/inner"), std::nullopt},
      {"writable by all above", tree.path("open/inner"), tree.path("open") + " is group/other writable"},
      {"writable by the group above", tree.path("group/inner"), tree.path("group") + " is group/other writable"},
      {"another user's above", tree.path("theirs/inner"), tree.path("theirs") + " not owned by uid 0"},
      {"root's, in a sticky folder", tree.path("sticky/mine"), std::nullopt},
      {"another user's, in a sticky folder", tree.path("sticky/theirs/inner"), tree.path("sticky/theirs") + " not owned by uid 0"},
      {"the sticky folder itself", tree.path("sticky"), tree.path("sticky") + " is group/other writable"},
      {"a link on the way", tree.path("linked/inner"), tree.path("linked") + " is not a directory"},
      {"missing on the way", tree.path("absent/inner"), "directory " + tree.path("absent") + " missing"},
      {"with a trailing slash", tree.path("good/inner/"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RootFile::pathProblem(c.dir, 0), c.problem);
  }
}

TEST(RootFile, ReadTrustsOnlyWhatPassesEveryCheck) {
  TempTree tree;
  const std::uint32_t uid = runningUID();
  tree.folder("dir", 0755);
  tree.file("dir/good", "content", 0644);
  tree.file("dir/private", "secret", 0600);
  tree.file("dir/groupwritable", "x", 0664);
  // Mode 0646 opens the file to others but not to the group, the counterpart of 0664 above.
  tree.file("dir/worldwritable", "x", 0646);
  tree.file("dir/empty", "", 0644);
  // Exactly defaultMaxBytes: the size check refuses only what is greater, so 65536 bytes are read
  // and 65537 are too large.
  tree.file("dir/limit", std::string(65536, 'a'), 0644);
  tree.file("dir/over", std::string(65537, 'a'), 0644);
  tree.link("dir/link", tree.path("dir/good"));
  tree.folder("dir/sub", 0755);
  tree.folder("open", 0777);
  tree.file("open/good", "content", 0644);
  // Nothing ever opens this FIFO for writing, so a blocking open would hang the test; with
  // O_NONBLOCK the open succeeds and the file type check refuses it.
  ASSERT_EQ(::mkfifo(tree.path("dir/fifo").c_str(), 0644), 0);
  struct Case {
    std::string file;
    Expected<std::vector<std::uint8_t>, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"dir/good", bytes("content")},
      {"dir/private", bytes("secret")},
      {"dir/empty", bytes("")},
      {"dir/limit", bytes(std::string(65536, 'a'))},
      {"dir/over", Unexpected(std::string("too large"))},
      {"dir/absent", Unexpected(std::string("missing"))},
      {"dir/groupwritable", Unexpected(std::string("group/other writable"))},
      {"dir/worldwritable", Unexpected(std::string("group/other writable"))},
      {"dir/link", Unexpected("cannot open (errno " + std::to_string(ELOOP) + ")")},
      {"dir/sub", Unexpected(std::string("not a regular file"))},
      {"dir/fifo", Unexpected(std::string("not a regular file"))},  // refused, not waited on
      {"open/good", Unexpected(tree.path("open") + " is group/other writable")},
      {"absent/good", Unexpected("directory " + tree.path("absent") + " missing")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The folder is judged before the file is opened. That is why a good file in an open folder
    // reports the folder, and a file in an absent folder reports more than "missing".
    EXPECT_EQ(RootFile::read(tree.path(c.file), uid), c.expected);
  }
}

TEST(RootFile, ReadRefusesAnotherOwner) {
  if (!root()) GTEST_SKIP() << "needs root to give files to another user";
  TempTree tree;
  tree.folder("dir", 0755);
  tree.file("dir/theirs", "{}", 0644, otherUID);
  tree.folder("theirdir", 0755, otherUID);
  // The file itself belongs to root, so only the owner of its folder can cause the refusal.
  tree.file("theirdir/mine", "{}", 0644);
  EXPECT_EQ(RootFile::read(tree.path("dir/theirs"), 0).error(), "not owned by uid 0");
  EXPECT_EQ(RootFile::read(tree.path("theirdir/mine"), 0).error(), tree.path("theirdir") + " not owned by uid 0");
  EXPECT_FALSE(RootFile::writeAtomic(bytes("x"), tree.path("theirdir/new"), 0));
  // The folder check precedes any writing, so not even a temporary file appears.
  EXPECT_EQ(tree.listing("theirdir"), "mine");
}

TEST(FileIO, ReadUpToStopsAtTheEndOfAShrunkenFile) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Five bytes fit in the pipe's buffer, so this write returns although nobody is reading yet.
  ASSERT_EQ(::write(fds[1], "short", 5), 5);
  ::close(fds[1]);
  // A pipe stands in for a file that ends early: 100 bytes are asked for, 5 arrive, and the closed
  // write end then gives end of file. The result must hold just those 5, without padding.
  EXPECT_EQ(readUpTo(fds[0], 100), bytes("short"));
  ::close(fds[0]);
}

TEST(RootFile, WriteAtomicReplacesInOneStepOrLeavesNothing) {
  TempTree tree;
  const std::uint32_t uid = runningUID();
  tree.folder("dir", 0755);
  const std::string target = tree.file("dir/state", "old", 0644);

  ASSERT_TRUE(RootFile::writeAtomic(bytes("new content"), target, uid, 0600));
  EXPECT_EQ(RootFile::read(target, uid), bytes("new content"));
  struct stat info{};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The target had mode 0644, so 0600 shows that the mode comes from the argument and not from the
  // replaced file. The mask removes the file type bits from st_mode.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  EXPECT_EQ(tree.listing("dir"), "state") << "no temporary file left";

  const std::string stale = target + ".tmp." + std::to_string(::getpid());
  // Uses the name the writer itself will pick, <path>.tmp.<pid>, as if an earlier process with the
  // same pid had left it there.
  tree.file("dir/state.tmp." + std::to_string(::getpid()), "leftover", 0644);
  ASSERT_TRUE(RootFile::writeAtomic(bytes("again"), target, uid));
  EXPECT_EQ(tree.listing("dir"), "state") << "a leftover temporary of this process is replaced";

  struct Case {
    std::string name;
    // A function, so that each case builds its folder only when its turn comes, before the first
    // listing is taken.
    std::function<std::string()> target;  // prepares the tree, gives the path to write
  };
  const std::vector<Case> cases = {
      {"folder open to others", [&] { tree.folder("open", 0777); tree.file("open/state", "old"); return tree.path("open/state"); }},
      {"missing folder", [&] { return tree.path("nowhere/state"); }},
      {"target is a folder", [&] { tree.folder("dir2", 0755); tree.folder("dir2/state", 0755); tree.file("dir2/state/keep", "x"); return tree.path("dir2/state"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.target();
    const std::string folder = RootFile::parentDirectory(path);
    // listing takes a path relative to the tree, so the root and the slash after it are cut off:
    // with root "/t/ab", "/t/ab/open" becomes "open". A missing folder counts as an empty listing.
    const std::string before = std::filesystem::exists(folder) ? tree.listing(folder.substr(tree.root().size() + 1)) : "";
    // The first two cases fail in the folder check. The third passes it and fails in replaceFile,
    // since a file cannot be renamed over a folder, so there the listing also shows that the
    // temporary was removed.
    EXPECT_FALSE(RootFile::writeAtomic(bytes("new"), path, uid));
    const std::string after = std::filesystem::exists(folder) ? tree.listing(folder.substr(tree.root().size() + 1)) : "";
    EXPECT_EQ(after, before) << "nothing created, nothing left behind";
  }
  EXPECT_EQ(RootFile::read(tree.path("open/state"), uid).error(), tree.path("open") + " is group/other writable");
}

// Covers the three branches: a slash further in, a slash only at index 0, which must give "/" and
// not an empty string, and no slash at all, which gives the current folder.
TEST(RootFile, ParentDirectory) {
  EXPECT_EQ(RootFile::parentDirectory("/Library/Application Support/VEK/contain.policy"), "/Library/Application Support/VEK");
  EXPECT_EQ(RootFile::parentDirectory("/top"), "/");
  EXPECT_EQ(RootFile::parentDirectory("bare"), ".");
}

}  // namespace
}  // namespace vek::base

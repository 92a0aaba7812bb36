/*
 * Exercises the audit log on real files in a temporary tree, passing the running user as the
 * required owner so that the tests need no root. The append tests compare file contents and modes,
 * and the refusal test compares a snapshot of the whole tree before and after each attempt. The
 * timestamp test is pure arithmetic on fixed time points.
 */
#include "contain/terminate/contain_audit_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/testing/temp_folder.h"
#include "base/testing/temp_tree.h"

namespace vek::contain {
namespace {

using base::testing::contents;
using namespace std::chrono_literals;
using std::chrono::system_clock;
using base::testing::otherUID;
using base::testing::runningUID;
using base::testing::TempTree;

// Gives the permission bits without the file type, and 0 for a path that cannot be examined. lstat
// reports on a link itself, not on its target.
mode_t modeOf(const std::string& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(ContainAuditLog, EachCallAppendsExactlyOneLine) {
  TempTree tree;
  const std::string log = tree.folder("logs") + "/contain.log";
  ASSERT_TRUE(ContainAuditLog::append(R"({"caller":12,"detail":"a","event":"killed"})", log, runningUID()));
  // Both line feeds in the text become spaces and one is added at the end, hence "two lines " with
  // a trailing space. The empty line that follows leaves a bare line feed.
  ASSERT_TRUE(ContainAuditLog::append("two\nlines\n", log, runningUID()));
  ASSERT_TRUE(ContainAuditLog::append("", log, runningUID()));
  EXPECT_EQ(contents(log), "{\"caller\":12,\"detail\":\"a\",\"event\":\"killed\"}\ntwo lines \n\n");
  // Holds under the usual umask of 022, which takes nothing away from 0644.
  EXPECT_EQ(modeOf(log), 0644U);
}

TEST(ContainAuditLog, AppendsToWhatIsThere) {
  TempTree tree;
  tree.folder("logs");
  // Mode 0600 has no group or other write bit, so the log is accepted. The mode given to open
  // applies only to a file it creates.
  const std::string log = tree.file("logs/contain.log", "earlier\n", 0600);
  ASSERT_TRUE(ContainAuditLog::append("later", log, runningUID()));
  EXPECT_EQ(contents(log), "earlier\nlater\n");
  EXPECT_EQ(modeOf(log), 0600U) << "an existing log keeps its mode";
}

TEST(ContainAuditLog, CreatesOnlyTheLastMissingFolderAndOnlyWhenAsked) {
  TempTree tree;
  EXPECT_FALSE(ContainAuditLog::append("x", tree.path("logs/contain.log"), runningUID(), false));
  EXPECT_FALSE(std::filesystem::exists(tree.path("logs")));

  // Only the direct parent is ever created, and creating "deep/logs" fails because "deep" is
  // missing.
  EXPECT_FALSE(ContainAuditLog::append("x", tree.path("deep/logs/contain.log"), runningUID()));
  EXPECT_FALSE(std::filesystem::exists(tree.path("deep")));

  ASSERT_TRUE(ContainAuditLog::append("x", tree.path("logs/contain.log"), runningUID()));
  EXPECT_EQ(modeOf(tree.path("logs")), 0755U);
  EXPECT_EQ(contents(tree.path("logs/contain.log")), "x\n");
}

// Every name under `root` with its kind and, for a regular file, its content.
std::map<std::string, std::string> everything(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // symlink_status does not follow links, so a link is listed as a link. Contents are read for
    // regular files only, since opening the FIFO for reading would wait for a writer.
    const auto kind = entry.symlink_status().type();
    entries[entry.path().string()] = kind == fs::file_type::regular ? "file: " + contents(entry.path().string())
                                                                    : "kind " + std::to_string(static_cast<int>(kind));
  }
  return entries;
}

TEST(ContainAuditLog, RefusesALogOrFolderSomeoneElseCouldHaveWritten) {
  TempTree tree;
  tree.folder("logs");
  const std::string victim = tree.file("logs/victim", "untouched\n");
  tree.link("logs/link.log", victim);
  // An open that followed this link would create "logs/new", which the snapshot would show.
  tree.link("logs/dangling.log", tree.path("logs/new"));
  // 0664 carries the group write bit 020 and 0646 the other write bit 002; either one is enough
  // for a refusal.
  tree.file("logs/groupwritable.log", "old\n", 0664);
  tree.file("logs/worldwritable.log", "old\n", 0646);
  tree.folder("logs/folder.log");
  ASSERT_EQ(::mkfifo(tree.path("logs/pipe.log").c_str(), 0644), 0);
  tree.folder("group", 0775);
  tree.folder("world", 0777);
  tree.link("linked", tree.path("logs"));
  tree.file("plain", "x");
  std::vector<std::string> cases = {
      "logs/link.log",     "logs/dangling.log", "logs/groupwritable.log", "logs/worldwritable.log", "logs/folder.log",
      "logs/pipe.log",  // refused without waiting for a reader
      "group/contain.log", "world/contain.log", "linked/contain.log",     "plain/contain.log",
  };
  // Only root can give a file to another owner, so the ownership cases run only then.
  if (runningUID() == 0) {
    tree.file("logs/theirs.log", "old\n", 0644, otherUID);
    tree.folder("theirs", 0755, otherUID);
    cases.insert(cases.end(), {"logs/theirs.log", "theirs/contain.log"});
  }
  // One snapshot serves all the cases, because every attempt must leave the tree as it was.
  const auto before = everything(tree.root());
  for (const auto& log : cases) {
    SCOPED_TRACE(log);
    EXPECT_FALSE(ContainAuditLog::append("intent", tree.path(log), runningUID()));
    EXPECT_EQ(everything(tree.root()), before) << "nothing created, nothing appended";
  }
}

TEST(ContainAuditLog, TimestampHasMillisecondsInUTC) {
  const system_clock::time_point may{std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 9h + 30min + 12s};
  // Times before 1970 show the direction of the cut: one nanosecond before the epoch floors to -1
  // ms, which is .999 of the previous second, whereas cutting toward zero would give the epoch
  // itself. 7 ms and 40 ms check the zero padding. The last case starts at midnight on 29 February
  // and ends 1 ms before the next midnight, still on the leap day.
  const struct {
    system_clock::time_point time;
    std::string text;
  } cases[] = {
      {may + 345ms, "2024-05-01T09:30:12.345Z"},
      {may, "2024-05-01T09:30:12.000Z"},
      {may + 7ms, "2024-05-01T09:30:12.007Z"},
      {may + 40ms, "2024-05-01T09:30:12.040Z"},
      {may + 999999us, "2024-05-01T09:30:12.999Z"},  // cut, never rounded up into the next second
      {may + 1ns, "2024-05-01T09:30:12.000Z"},
      {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
      {system_clock::time_point{} - 500ms, "1969-12-31T23:59:59.500Z"},
      {system_clock::time_point{} - 1ns, "1969-12-31T23:59:59.999Z"},
      {system_clock::time_point{std::chrono::sys_days(std::chrono::year(2024) / 2 / 29)} - 1ms + 24h,
       "2024-02-29T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ContainAuditLog::timestamp(c.time), c.text);
  }
}

}  // namespace
}  // namespace vek::contain

/*
 * Checks that reading a file, a /proc text or a pipe gives either the whole content or an error
 * number, not a shortened text. Ordinary files and awkward paths share one table of cases. The
 * remaining tests take sources whose length shows only as bytes arrive.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/testing/temp_tree.h"
#include "base/unique_fd.h"

namespace vek::base {
namespace {

using testing::TempTree;

TEST(ReadFile, WholeFileUpToItsLimit) {
  TempTree tree;
  tree.file("five", "12345");
  tree.file("empty", "");
  tree.folder("folder");
  ::mkfifo(tree.path("fifo").c_str(), 0600);
  struct Case {
    std::string name;
    std::size_t limit;
    Expected<std::string, int> expected;
  };
  // The limit is inclusive: five bytes pass at 5 and give EFBIG at 4, while an empty file passes
  // even at 0.
  const Case cases[] = {
      {"five", 5, std::string("12345")},
      {"five", 4, Unexpected(EFBIG)},
      {"five", 0, Unexpected(EFBIG)},
      {"empty", 0, std::string()},
      {"absent", 100, Unexpected(ENOENT)},
      {"folder", 100, Unexpected(EISDIR)},
      // Never waited on, though nothing writes to it.
      {"fifo", 100, Unexpected(EINVAL)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " limit " + std::to_string(c.limit));
    EXPECT_EQ(readFile<std::string>(tree.path(c.name), c.limit), c.expected);
    // The same name, looked up relative to an open folder, must give the same result as the full
    // path.
    const UniqueFd folder(::open(tree.path("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(readFile<std::string>(folder.get(), c.name, c.limit), c.expected);
  }
  EXPECT_EQ(readFile(tree.path("five"), 5), (std::vector<std::uint8_t>{'1', '2', '3', '4', '5'}));
}

// /proc texts report no size: the limit is found by reading.
TEST(ReadFile, ProcTextWithoutASize) {
  const auto status = readFile<std::string>("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status) << readFailureText(status.error());
  EXPECT_NE(status->find("\nTgid:"), std::string::npos);
  // Half the first length stays exceeded even if the text changes slightly between the two reads.
  EXPECT_EQ(readFile<std::string>("/proc/self/status", status->size() / 2), Unexpected(EFBIG));
  EXPECT_EQ(readFailureText(EFBIG), "too large");
}

// A pipe, as standard input is, is read to its end under the same limit.
TEST(ReadFile, PipeToItsEnd) {
  const std::pair<std::size_t, Expected<std::string, int>> cases[] = {{10, std::string("0123456789")},
                                                                        {9, Unexpected(EFBIG)}};
  for (const auto& [limit, expected] : cases) {
    SCOPED_TRACE(limit);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const UniqueFd readEnd(ends[0]);
    {
      // This scope ends the writer before reading starts; with a write end still open, the reader
      // would wait for more instead of meeting the end. Ten bytes fit the pipe's buffer, so
      // writing first does not block.
      const UniqueFd writeEnd(ends[1]);
      ASSERT_TRUE(writeAll(writeEnd.get(), bytesOf("0123456789")));
    }
    EXPECT_EQ(readAll<std::string>(readEnd.get(), limit), expected);
  }
}

}  // namespace
}  // namespace vek::base

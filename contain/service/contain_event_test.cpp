/*
 * Checks the shape of one event line, with slashes, quotes, a line feed and non-ASCII text in its
 * detail.
 */
#include "contain/service/contain_event.h"

#include <gtest/gtest.h>

#include <regex>

namespace vek::contain {
namespace {

TEST(ContainEvent, OneCompactLineWithSortedKeysAndEscapedSlashes) {
  // The literal is split before "e" because \x9F would otherwise take it as another hex digit.
  const std::string line = ContainEvent::line("killed", 1234, "path=/usr/bin/x\nnext \"quoted\" Gr\xC3\xBC\xC3\x9F" "e");
  const std::regex shape(R"(\{"caller":1234,"detail":"path=\\/usr\\/bin\\/x\\nnext \\"quoted\\" Grüße","event":"killed","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"\})");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace vek::contain

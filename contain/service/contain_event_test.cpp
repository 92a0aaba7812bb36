/*
 * Holds the event line to its exact text, feeds written lines back through the journal conversion,
 * and checks priorities name by name. The tests share no state. The time in a written line comes
 * from the real clock, so they check its shape or position and not its value.
 */
#include "contain/service/contain_event.h"

#include <gtest/gtest.h>

#include <regex>

namespace vek::contain {
namespace {

TEST(ContainEvent, OneCompactLineWithSortedKeysAndEscapedSlashes) {
  // The literal is split before the last letter because a hex escape takes in every hex digit
  // after it: \x9F followed by e would be read as one value too large for a char.
  const std::string line = ContainEvent::line("killed", 1234, "path=/usr/bin/x\nnext \"quoted\" Gr\xC3\xBC\xC3\x9F" "e");
  // Only the time is matched as a pattern. The line feed has to appear as a backslash and an n,
  // and the non-ASCII letters as plain UTF-8.
  const std::regex shape(R"(\{"caller":1234,"detail":"path=\\/usr\\/bin\\/x\\nnext \\"quoted\\" Grüße","event":"killed","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"\})");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

// Each event line is one journal entry with the line's members as fields, the
// priority its event deserves, and nothing invented where the line has nothing.
TEST(ContainEvent, AJournalEntryPerEventLine) {
  const std::string detail = "path=/tmp/x\nnext";
  const std::string line = ContainEvent::line("isolate-on", 1234, "uid=1001 allow=10.0.0.9 minutes=5");
  const auto entry = ContainEvent::journalEntry(line);
  EXPECT_EQ(entry.priority, base::LogPriority::notice);
  EXPECT_EQ(entry.message, "isolate-on (caller 1234): uid=1001 allow=10.0.0.9 minutes=5");
  ASSERT_EQ(entry.fields.size(), 4U);
  EXPECT_EQ(entry.fields[0], (std::pair<std::string, std::string>{"VEK_EVENT", "isolate-on"}));
  EXPECT_EQ(entry.fields[1], (std::pair<std::string, std::string>{"VEK_CALLER", "1234"}));
  EXPECT_EQ(entry.fields[2], (std::pair<std::string, std::string>{"VEK_DETAIL", "uid=1001 allow=10.0.0.9 minutes=5"}));
  EXPECT_EQ(entry.fields[3].first, "VEK_TIME");
  // Eight is the length of "time":" with its quotes and colon, so the field must start exactly
  // where the line's time value does.
  EXPECT_EQ(line.find(entry.fields[3].second), line.find("\"time\":\"") + 8) << "the line's own time";

  // A detail comes back as it was given, line feeds and slashes unescaped.
  const auto multiline = ContainEvent::journalEntry(ContainEvent::line("killed", 0, "a/b\nc"));
  EXPECT_EQ(multiline.fields[2].second, "a/b\nc");

  // The short form that line() falls back to: without caller and detail, the message gets neither
  // parentheses nor a colon.
  const auto reduced = ContainEvent::journalEntry(R"({"event":"isolate-error"})");
  EXPECT_EQ(reduced, (base::JournalEntry{.priority = base::LogPriority::error,
                                         .message = "isolate-error",
                                         .fields = {{"VEK_EVENT", "isolate-error"}}}));
  const auto garbage = ContainEvent::journalEntry("not a line");
  EXPECT_EQ(garbage, (base::JournalEntry{.priority = base::LogPriority::error, .message = "not a line"}));
}

TEST(ContainEvent, PrioritiesByEventName) {
  using enum base::LogPriority;
  // Besides the listed names, the table holds near misses: "errors-seen" contains error without
  // ending in "-error", and "intent-dry-run" shares only its beginning with "intent-kill".
  const std::vector<std::pair<std::string, base::LogPriority>> cases = {
      {"error", error},           {"isolate-error", error},       {"quarantine-error", error},
      {"refused", warning},       {"witness-refused", warning},   {"reject-connection", warning},
      {"rate-limited", warning},  {"stale", warning},             {"disarmed", warning},
      {"state-damaged", warning},
      {"killed", notice},         {"intent-kill", notice},        {"isolate-on", notice},
      {"quarantine-followed", notice}, {"quarantine-expired", notice}, {"intent-dry-run", info},
      {"witness-retire", info},   {"errors-seen", info},
  };
  for (const auto& [event, expected] : cases) {
    SCOPED_TRACE(event);
    EXPECT_EQ(ContainEvent::priority(event), expected);
  }
}

}  // namespace
}  // namespace vek::contain

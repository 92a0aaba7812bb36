// RefusalTally: how a helper keeps its log readable under a flood of callers it
// turns away (both helpers: the containment helper's audit log, the capture
// helper's journal). The first refusal of a user for one reason is written; the
// same refusals within the next minute are only counted, and the count goes with
// the next line written for them (or with the periodic flush), so the log grows
// by at most one line per user and reason a minute. Reasons that differ only in
// their numbers (a pid, a count), or in the count of others the listener held
// back with them (withHeld), are one reason.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vek::channel {

class RefusalTally {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds window{60};
  // Users and reasons remembered; when all are within their minute, further new
  // ones are counted together and told at the next flush.
  static constexpr std::size_t capacity = 1024;

  // A line to write: the detail, with the count of the refusals of the same kind
  // that were not written since the last such line.
  struct Line {
    std::int32_t caller = 0;  // the pid of the last caller it tells of
    std::string detail;
    friend bool operator==(const Line&, const Line&) = default;
  };

  explicit RefusalTally(std::function<Clock::time_point()> now = Clock::now);

  // `text` as the listener reports it when it held back `held` more like it
  // before; the tally takes it for the same reason as `text`.
  [[nodiscard]] static std::string withHeld(std::string text, std::size_t held);

  // The line to write for this refusal of the caller `pid` of user `uid` for
  // `detail`, or none when it is only counted. Safe to call from several threads
  // at once.
  [[nodiscard]] std::optional<Line> refuse(std::int32_t pid, std::uint32_t uid, const std::string& detail);

  // The lines owed for refusals counted but not written whose minute has passed,
  // and forgets what is over.
  [[nodiscard]] std::vector<Line> flush();

 private:
  struct Kind {
    std::int32_t caller = 0;  // the last one refused, and why
    std::string detail;
    Clock::time_point written;
    std::uint64_t unwritten = 0;
  };

  static std::string withCount(const std::string& detail, std::uint32_t uid, std::uint64_t unwritten);

  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::map<std::pair<std::uint32_t, std::string>, Kind> kinds_;
  std::uint64_t overflow_ = 0;
};

}  // namespace vek::channel

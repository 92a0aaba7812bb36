/*
 * Groups refusals by user and by the shape of their reason, so that repeats become a count rather
 * than a line each. Both refuse and flush work on the map kinds_ under one mutex: refuse opens a
 * kind or adds to its count, and flush pays what is owed and drops kinds that are over. A kind's
 * minute runs from its last written line, so flush has to be called periodically for the counts of
 * a flood that has stopped to come out.
 */
#include "channel/refusal_tally.h"

#include <string_view>

namespace vek::channel {

namespace {

constexpr std::string_view heldOpening = " (and ";
constexpr std::string_view heldClosing = " more since the last report)";

// The reason without what withHeld added, with each run of digits as one "#":
// refusals of one kind.
std::string shape(std::string_view detail) {
  if (detail.ends_with(heldClosing)) {
    // Searching from the end cuts just the last addition, so an earlier " (and " in the reason
    // itself stays part of the kind.
    if (const auto opening = detail.rfind(heldOpening); opening != std::string_view::npos) detail = detail.substr(0, opening);
  }
  std::string out;
  out.reserve(detail.size());
  for (const char c : detail) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit) {
      out.push_back(c);
    } else if (out.empty() || out.back() != '#') {
      // "process 7" and "process 1234" both become "process #".
      out.push_back('#');
    }
  }
  return out;
}

}  // namespace

RefusalTally::RefusalTally(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

std::string RefusalTally::withHeld(std::string text, std::size_t held) {
  if (held > 0) text.append(heldOpening).append(std::to_string(held)).append(heldClosing);
  return text;
}

std::string RefusalTally::withCount(const std::string& detail, std::uint32_t uid, std::uint64_t unwritten) {
  if (unwritten == 0) return detail;
  return detail + " (and " + std::to_string(unwritten) + " more like it from uid " + std::to_string(uid) +
         " not written since the last)";
}

std::optional<RefusalTally::Line> RefusalTally::refuse(std::int32_t pid, std::uint32_t uid, const std::string& detail) {
  const auto now = now_();
  const std::lock_guard lock(mutex_);
  auto key = std::make_pair(uid, shape(detail));
  if (const auto found = kinds_.find(key); found != kinds_.end()) {
    Kind& kind = found->second;
    if (now - kind.written < window) {
      ++kind.unwritten;
      kind.caller = pid;
      kind.detail = detail;
      return std::nullopt;
    }
    // This refusal is the line itself, so the full count goes with it: one written and 999 counted
    // give "999 more" on the next.
    Line line{pid, withCount(detail, uid, kind.unwritten)};
    kind = Kind{pid, detail, now, 0};
    return line;
  }
  if (kinds_.size() >= capacity) {
    // Kinds are swept here only when the map is full. One that still owes a count stays, or its
    // refusals would go untold.
    std::erase_if(kinds_, [&](const auto& entry) {
      return entry.second.unwritten == 0 && now - entry.second.written >= window;
    });
  }
  if (kinds_.size() >= capacity) {
    ++overflow_;
    return std::nullopt;
  }
  kinds_.emplace(std::move(key), Kind{pid, detail, now, 0});
  return Line{pid, detail};
}

// The last counted refusal supplies the text of its line, so the count beside it is one lower: a
// single unwritten refusal gives its detail with no addition.
std::vector<RefusalTally::Line> RefusalTally::flush() {
  const auto now = now_();
  const std::lock_guard lock(mutex_);
  std::vector<Line> lines;
  for (auto entry = kinds_.begin(); entry != kinds_.end();) {
    Kind& kind = entry->second;
    if (now - kind.written < window) {
      ++entry;
    } else if (kind.unwritten == 0) {
      entry = kinds_.erase(entry);
    } else {
      // The line written now starts a new minute for its kind.
      lines.push_back({kind.caller, withCount(kind.detail, entry->first.first, kind.unwritten - 1)});
      kind = Kind{kind.caller, kind.detail, now, 0};
      ++entry;
    }
  }
  if (overflow_ > 0) {
    lines.push_back({0, std::to_string(overflow_) + " more callers refused, of too many users and reasons to tell apart"});
    overflow_ = 0;
  }
  return lines;
}

}  // namespace vek::channel

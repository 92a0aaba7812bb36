/*
 * Limits loss messages by remembering the last count told and its time; observe() checks growth
 * and interval, last() growth alone.
 */
#include "tools/monitor/unsent_report.h"

namespace vek::tools {

std::optional<std::uint64_t> UnsentReport::observe(std::uint64_t unsent, Clock::time_point now) {
  // toldAt_ is empty until something is told, so a first loss never waits.
  if (unsent <= told_ || (toldAt_ && now - *toldAt_ < interval_)) return std::nullopt;
  told_ = unsent;
  toldAt_ = now;
  return unsent;
}

std::optional<std::uint64_t> UnsentReport::last(std::uint64_t unsent) {
  if (unsent <= told_) return std::nullopt;
  told_ = unsent;
  return unsent;
}

}  // namespace vek::tools

/*
 * Formats the counter line and decides whether the counts have stalled, measuring from the last
 * observation that showed growth.
 */
#include "ear/client/live_ear_counters.h"

#include <algorithm>
#include <sstream>

namespace vek::ear {

namespace {

void count(std::ostream& out, const std::optional<std::uint32_t>& value) {
  if (value) {
    out << *value;
  } else {
    out << '?';
  }
}

}  // namespace

std::string LiveEarCounters::displayText() const {
  std::ostringstream line;
  line << "frames: ";
  count(line, received);
  line << " (dropped ";
  count(line, dropped);
  line << ") \u00b7 delivered " << delivered;
  if (stalled) line << " \u00b7 STALLED \u2014 no new frames";
  return line.str();
}

bool EarStallDetector::observe(std::optional<std::uint32_t> received, std::int64_t delivered, double at) {
  bool grew = false;
  if (received) {
    grew = !lastReceived || *lastReceived < *received;
    lastReceived = received;
  }
  // lastDelivered starts at -1, so a first count of 0 is already growth.
  if (delivered > lastDelivered) grew = true;
  // Keeps the highest count, unlike lastReceived, which follows a drop: delivered 9, 8, 9 shows no
  // growth after the first.
  lastDelivered = std::max(lastDelivered, delivered);
  if (grew) {
    lastGrowth = at;
    return false;
  }
  if (!lastGrowth) {
    lastGrowth = at;
    return false;
  }
  return at - *lastGrowth >= stallAfter;
}

}  // namespace vek::ear

/*
 * Counts, tabulates, saves and prints the frames the relay delivers. Batches come in through take
 * on the connection's thread while the run loop's thread reads tables and counts, so all of these
 * methods hold the same mutex.
 */
#include "tools/monitor/monitor_feed.h"

#include "base/json.h"
#include "tools/decode/frame_json.h"

namespace vek::tools {

MonitorFeed::MonitorFeed(Settings settings, MonitorScreen& screen, std::unique_ptr<PcapWriter> pcap,
                         std::function<void()> countReached)
    : settings_(settings), screen_(screen), countReached_(std::move(countReached)), pcap_(std::move(pcap)) {}

void MonitorFeed::take(ear::FrameBatch batch) {
  bool reached = false;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& item : batch) {
      // With a count of 3, a batch of 4 stops before its fourth frame, and later batches add
      // nothing.
      if (settings_.count && taken_ >= *settings_.count) break;
      ++taken_;
      view_.observe(item);
      if (pcap_) pcap_->write(item.record);
      if (settings_.frames) screen_.line(base::writeJSON(decodedRecordJSON(item.record, item.frame)));
      reached = settings_.count && taken_ == *settings_.count;
    }
  }
  // Called after the lock is released, so the callback may use the feed. Only the batch that
  // brings the last counted frame gets here.
  if (reached && countReached_) countReached_();
}

std::vector<std::string> MonitorFeed::tables(bool flows, bool devices, bool json) const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  if (flows) lines = view_.flowLines(json);
  if (devices) {
    const auto rows = view_.deviceLines(json);
    lines.insert(lines.end(), rows.begin(), rows.end());
  }
  return lines;
}

std::int64_t MonitorFeed::taken() const {
  const std::lock_guard lock(mutex_);
  return taken_;
}

std::size_t MonitorFeed::flowCount() const {
  const std::lock_guard lock(mutex_);
  return view_.flowCount();
}

std::size_t MonitorFeed::deviceCount() const {
  const std::lock_guard lock(mutex_);
  return view_.deviceCount();
}

bool MonitorFeed::finish() {
  const std::lock_guard lock(mutex_);
  // Without a capture file there is nothing to fail.
  return !pcap_ || pcap_->flush();
}

}  // namespace vek::tools

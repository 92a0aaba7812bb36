/*
 * Passes each delivered frame through the network view, the pcap file, the flow export and the
 * JSON lines, as far as these are wanted, and stops at the count. One mutex is held for a whole
 * batch, so the ticks never read a half-taken one. finish() belongs after the last batch, as it
 * ends the export and flushes the file.
 */
#include "tools/monitor/monitor_feed.h"

#include "base/json.h"
#include "tools/decode/frame_json.h"

namespace vek::tools {

MonitorFeed::MonitorFeed(Settings settings, MonitorScreen& screen, std::unique_ptr<PcapWriter> pcap,
                         std::unique_ptr<FlowExporter> exporter, std::function<void()> countReached)
    : settings_(settings),
      screen_(screen),
      countReached_(std::move(countReached)),
      pcap_(std::move(pcap)),
      exporter_(std::move(exporter)) {}

void MonitorFeed::take(ear::FrameBatch batch) {
  bool reached = false;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& item : batch) {
      // With a count of 3, the fourth frame stops here before anything sees it. A later batch
      // stops at its first frame with reached still false, so the callback is not run again.
      if (settings_.count && taken_ >= *settings_.count) break;
      ++taken_;
      view_.observe(item);
      if (pcap_) pcap_->write(item.record);
      if (exporter_) {
        exporter_->observe(item.frame, item.record.originalLength,
                           ear::captureInstant(item.record.seconds, item.record.microseconds));
      }
      if (settings_.frames) screen_.line(base::writeJSON(decodedRecordJSON(item.record, item.frame)));
      reached = settings_.count && taken_ == *settings_.count;
    }
  }
  // Runs after the lock is released: mutex_ is not recursive, so a callback that calls taken() or
  // tables() would otherwise deadlock.
  if (reached && countReached_) countReached_();
}

std::vector<std::string> MonitorFeed::tables(bool flows, bool devices, bool json) const {
  // One lock covers both tables, so they show the same moment.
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

std::vector<DeviceRow> MonitorFeed::devices() const {
  const std::lock_guard lock(mutex_);
  return view_.devices();
}

void MonitorFeed::exportDue(ear::FlowTime now) {
  const std::lock_guard lock(mutex_);
  if (exporter_) exporter_->tick(now);
}

std::optional<FlowExportCounters> MonitorFeed::exportCounters() const {
  const std::lock_guard lock(mutex_);
  if (!exporter_) return std::nullopt;
  return exporter_->counters();
}

bool MonitorFeed::finish(ear::FlowTime now) {
  const std::lock_guard lock(mutex_);
  if (exporter_) exporter_->finish(now);
  return !pcap_ || pcap_->flush();
}

}  // namespace vek::tools

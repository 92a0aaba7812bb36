/*
 * Carries flows from captured frames to the collector. Each frame goes to the meter, the records
 * it ends gather in ended_, and a tick or finish() has them encoded and sent through the socket.
 * An exporter comes only from start(), which has already sent the templates once. After that a
 * failure is counted and not reported, and the batch it belongs to is not kept for another try.
 */
#include "tools/flow_export/flow_exporter.h"

#include <chrono>

namespace vek::tools {

namespace {

// Long enough for a host on the path to answer "port unreachable", short enough
// not to be noticed at start.
constexpr int refusalWaitMilliseconds = 100;

std::uint32_t exportTime(ear::FlowTime now) {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

}  // namespace

FlowExporter::FlowExporter(const FlowExportSettings& settings, CollectorSocket socket,
                           std::unique_ptr<IPFIXEncoder> encoder)
    : settings_(settings),
      socket_(std::move(socket)),
      encoder_(std::move(encoder)),
      meter_({.activeTimeout = settings.activeTimeout, .idleTimeout = settings.idleTimeout}) {}

// A UDP send can succeed with nobody listening, as the refusal comes back later. The templates
// therefore serve as the probe too: they are sent first, then the socket is watched for a refusal
// before the exporter is handed out.
base::Expected<std::unique_ptr<FlowExporter>, std::string> FlowExporter::start(const FlowExportSettings& settings,
                                                                             ear::FlowTime now) {
  auto socket = CollectorSocket::open(settings.collector);
  if (!socket) return base::Unexpected(socket.error());
  auto encoder = IPFIXEncoder::create(settings.observationDomain);
  if (!encoder) return base::Unexpected(encoder.error());
  std::unique_ptr<FlowExporter> exporter(new FlowExporter(settings, std::move(*socket), std::move(*encoder)));
  if (!exporter->sendTemplates(now) || exporter->socket_.refused(refusalWaitMilliseconds)) {
    return base::Unexpected("the collector " + settings.collector.text() + " does not take IPFIX over UDP");
  }
  return exporter;
}

bool FlowExporter::sendTemplates(ear::FlowTime now) {
  const auto message = encoder_->templates(exportTime(now));
  const bool sent = message && socket_.send(message->bytes);
  ++(sent ? counters_.messages : counters_.unsentMessages);
  // Set even when the send failed, so the refresh interval runs from the last attempt;
  // templatesLost_ is what brings the earlier retry.
  templatesSent_ = now;
  templatesLost_ = !sent;
  return sent;
}

void FlowExporter::observe(const ear::DecodedFrame& frame, std::int64_t wireBytes, ear::FlowTime at) {
  if (auto ended = meter_.observe(frame, wireBytes, at)) ended_.push_back(std::move(*ended));
  // The first frame ticks at once. After a tick at 10.0 s a frame at 10.9 s does not tick and one
  // at 11.0 s does; a time that steps back gives a negative difference and waits.
  if (!lastTick_ || at - *lastTick_ >= std::chrono::seconds(1)) tick(at);
}

void FlowExporter::tick(ear::FlowTime now) {
  lastTick_ = now;
  auto due = meter_.expire(now);
  ended_.insert(ended_.end(), std::make_move_iterator(due.begin()), std::make_move_iterator(due.end()));
  send(now);
}

void FlowExporter::finish(ear::FlowTime now) {
  auto rest = meter_.drain();
  ended_.insert(ended_.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  send(now);
}

void FlowExporter::send(ear::FlowTime now) {
  // A capture file's times lie before the clock's that stamped the first templates.
  if (templatesSent_ && now < *templatesSent_) templatesSent_ = now;
  // With a refresh of 600 s, templates sent at 0 s are due again in the first send at or after 600
  // s.
  const bool refreshDue =
      templatesSent_ && std::chrono::duration<double>(now - *templatesSent_).count() >= settings_.templateRefresh;
  // Goes before the records, so that a collector without the templates can read what follows. The
  // result may be dropped, since sendTemplates() counts the failure and keeps templatesLost_ set.
  if (templatesLost_ || refreshDue) (void)sendTemplates(now);
  if (ended_.empty()) return;
  const auto messages = encoder_->records(ended_, exportTime(now));
  if (!messages) {
    // The whole batch is lost here, and counts as one message because it was never divided into
    // several.
    counters_.unsentFlows += ended_.size();
    ++counters_.unsentMessages;
    ended_.clear();
    return;
  }
  for (const auto& message : *messages) {
    if (socket_.send(message.bytes)) {
      ++counters_.messages;
      counters_.flows += message.records;
    } else {
      ++counters_.unsentMessages;
      counters_.unsentFlows += message.records;
      // The collector may have restarted and forgotten the templates, so the next send() begins
      // with them. The remaining messages of this batch are still tried.
      templatesLost_ = true;
    }
  }
  ended_.clear();
}

}  // namespace vek::tools

/*
 * Carries out the three runs that read a capture: printing records, counting flows and exporting
 * flows. In each, readBuffers picks the source and hands its buffers to a RelaySinkReceiver, whose
 * callback gets the decoded frames in batches. Summaries are printed after the reading has ended
 * without error. The functions return the exit status: 0 for success, 1 for a failure to read,
 * send or write, and 3 when printRecords finds that the receiver and the buffer disagree.
 */
#include "tools/decode/print_records.h"

#include <ostream>

#include "ear/capture/bpf_record.h"
#include "ear/client/relay_sink_receiver.h"
#include "ear/decode/frame_decoder.h"
#include "ear/flows/flow_table.h"
#include "tools/capture_file/capture_input.h"
#include "tools/decode/flow_json.h"
#include "tools/decode/frame_json.h"
#include "tools/decode/live_capture.h"
#include "tools/flow_export/flow_exporter.h"

namespace vek::tools {

namespace {

// A live capture goes first; parseOptions has already refused --bpf and a path beside it.
base::Expected<void, std::string> readBuffers(const Options& options, const BufferSink& sink) {
  if (options.live) return readLiveBuffers(*options.live, sink);
  return options.raw ? readRawBuffers(options.path, sink) : readPcapBuffers(options.path, sink);
}

void println(std::ostream& out, const base::JSON& line) { out << base::writeJSON(line) << '\n'; }

// Flushes before testing the stream, so that a full disk or a closed pipe shows in the exit
// status. Stream errors stick, so a failed write from any earlier line is caught here too.
int finish(std::ostream& out, std::ostream& err) {
  out.flush();
  if (!out) {
    err << "vek-ear-decode: cannot write the output\n";
    return 1;
  }
  return 0;
}

}  // namespace

int printRecords(const Options& options, std::ostream& out, std::ostream& err) {
  ear::FrameBatch batch;
  ear::RelaySinkReceiver receiver(options.ownMACs, [&](ear::FrameBatch frames) { batch = std::move(frames); });
  bool consistent = true;

  // The receiver decodes and counts; the records it refused are decoded once more
  // here only to print why.
  const auto deliver = [&](std::span<const std::uint8_t> buffer) {
    // Emptied first, so that frames of the previous buffer cannot be matched again if the receiver
    // hands over nothing for this one.
    batch = ear::FrameBatch();
    receiver.deliver({buffer.begin(), buffer.end()});
    // Index of the first frame in the batch not yet matched to a record. If the buffer holds A, B,
    // C and B was refused, the batch is A, C: A matches at 0, B differs from C and is printed as
    // refused, C matches at 1, and `next` ends at 2, the batch size.
    std::size_t next = 0;
    (void)ear::BPFRecordWalker::visit(buffer, std::nullopt, [&](const ear::BPFRecordView& record) {
      if (next < batch.size() && batch[next].record == record) {
        println(out, decodedRecordJSON(record, batch[next++].frame));
        return;
      }
      // A record that is missing from the batch must fail here as well. If it decodes, the
      // receiver lost or changed it.
      const auto decoded = ear::FrameDecoder::decode(record.frame);
      if (decoded) {
        consistent = false;
        return;
      }
      println(out, undecodableRecordJSON(record, decoded.error()));
    });
    // Frames left over match no record in the buffer. One mismatch keeps the flag false for the
    // rest of the run.
    consistent = consistent && next == batch.size();
  };

  if (const auto read = readBuffers(options, deliver); !read) {
    err << "vek-ear-decode: " << read.error() << "\n";
    return 1;
  }
  println(out, summaryJSON(receiver.counters()));
  if (!consistent) {
    err << "vek-ear-decode: the receiver's frames differ from the buffer's records\n";
    return 3;
  }
  return finish(out, err);
}

int printFlows(const Options& options, std::ostream& out, std::ostream& err) {
  ear::FlowTable table(options.maxFlows.value_or(ear::FlowTable::defaultMaxFlows));
  // Stays empty when no frame was decoded; there is then no capture time to expire against.
  std::optional<ear::FlowTime> latest;
  ear::RelaySinkReceiver receiver(options.ownMACs, [&](ear::FrameBatch batch) {
    for (const auto& [record, frame] : batch) {
      const auto time = ear::captureInstant(record.seconds, record.microseconds);
      (void)table.observe(frame, record.originalLength, time);
      // Takes the maximum, as records need not come in time order: times 10, 12, 11 leave 12.
      latest = std::max(latest.value_or(time), time);
    }
  });
  const auto deliver = [&](std::span<const std::uint8_t> buffer) { receiver.deliver({buffer.begin(), buffer.end()}); };
  if (const auto read = readBuffers(options, deliver); !read) {
    err << "vek-ear-decode: " << read.error() << "\n";
    return 1;
  }
  std::int64_t expired = 0;
  // Idle time is measured against the last capture time, not the clock, so an old file gives the
  // same result whenever it is read.
  if (options.idle && latest) expired = table.expire(*options.idle, *latest);
  for (const auto& flow : table.sortedFlows()) println(out, flowJSON(flow));
  println(out, flowSummaryJSON(table.count(), table.evictions(), expired));
  return finish(out, err);
}

int exportFlows(const Options& options, std::ostream& out, std::ostream& err) {
  const auto& settings = options.flowExport.settings;
  // Started before any reading, so a collector that cannot be used ends the run before a capture
  // begins.
  auto exporter = FlowExporter::start(settings, std::chrono::system_clock::now());
  if (!exporter) {
    err << "vek-ear-decode: " << exporter.error() << "\n";
    return 1;
  }
  std::optional<ear::FlowTime> latest;
  ear::RelaySinkReceiver receiver(options.ownMACs, [&](ear::FrameBatch batch) {
    for (const auto& [record, frame] : batch) {
      const auto time = ear::captureInstant(record.seconds, record.microseconds);
      (*exporter)->observe(frame, record.originalLength, time);
      latest = std::max(latest.value_or(time), time);
    }
  });
  const auto deliver = [&](std::span<const std::uint8_t> buffer) { receiver.deliver({buffer.begin(), buffer.end()}); };
  if (const auto read = readBuffers(options, deliver); !read) {
    err << "vek-ear-decode: " << read.error() << "\n";
    return 1;
  }
  (*exporter)->finish(latest.value_or(std::chrono::system_clock::now()));
  // Read after finish, so that the counts take in what finish does.
  const auto counters = (*exporter)->counters();
  // Printed before the check below, so the counts are there even when the run fails.
  println(out, flowExportJSON(settings.collector, counters));
  if (counters.unsentFlows > 0 || counters.unsentMessages > 0) {
    err << "vek-ear-decode: " << counters.unsentFlows << " flows in " << counters.unsentMessages
        << " messages could not be sent to " << settings.collector.text() << "\n";
    return 1;
  }
  return finish(out, err);
}

}  // namespace vek::tools

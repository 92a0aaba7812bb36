// vek-ear-monitor: watches the network through the capture relay helper. It
// checks how the helper is installed, connects to it as the companion application
// does, starts the relay, and once a second prints the capture status and counter
// lines (and, when asked, the flows and devices seen) until Ctrl-C, a time or a
// frame count ends it. A helper that is missing, not running or not the maker's
// ends the run at once with one line that says why: every wait has a bound.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/run_loop.h"
#include "ear/client/ear_status.h"
#include "ear/client/helper_relay_client.h"
#include "ear/client/helper_service_control.h"
#include "ear/client/live_ear_counters.h"
#include "ear/relay/relay_contract.h"
#include "platform/linux/processes/client_group.h"
#include "platform/linux/network/network_interfaces.h"
#include "platform/linux/processes/registry_peer_verifier.h"
#include "platform/linux/service_manager/systemd_helper_control.h"
#include "platform/linux/service_manager/systemd_journal.h"
#include "tools/monitor/device_log.h"
#include "tools/decode/flow_json.h"
#include "tools/decode/frame_json.h"
#include "tools/monitor/monitor_feed.h"
#include "tools/monitor/monitor_options.h"
#include "tools/monitor/monitor_screen.h"
#include "tools/monitor/tick_lines.h"
#include "tools/monitor/unsent_report.h"

namespace {

using namespace vek;
using tools::MonitorOptions;
using tools::UnsentReport;
using Clock = std::chrono::steady_clock;

// Blocked in main() and then waited for by the run loop in watch(). Both must use the same list: a
// signal that is blocked but not waited for would stay pending and end nothing.
constexpr int stopSignals[] = {SIGINT, SIGTERM};
// A helper that has not answered a request in this time is not going to.
constexpr std::chrono::seconds answerLimit{10};
constexpr std::chrono::seconds tickInterval{1};
// How often, at most, a collector that keeps losing records is told of again.
constexpr std::chrono::minutes unsentInterval{10};

void fail(const std::string& reason) { std::cerr << "vek-ear-monitor: " << reason << "\n"; }

// Runs `call` with a completion and waits for its answer, at most answerLimit.
template <typename Answer, typename Call>
std::optional<Answer> await(Call call) {
  // Shared with the completion, because an answer may come after the wait has given up and this
  // function has returned; the promise must still exist then. The completion may run once at most,
  // since a second set_value throws.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answer = promise->get_future();
  call([promise](Answer value) { promise->set_value(std::move(value)); });
  // An empty result means only that time ran out. A refusal by the helper is an answer too, and
  // comes back inside the Answer value.
  if (answer.wait_for(answerLimit) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

platform::SystemdHelperControl helperControl(const MonitorOptions& options) {
  const std::filesystem::path root = options.systemRoot;
  // relative_path() drops the leading slash, because appending an absolute path would replace the
  // root: "/mnt" / "/usr/lib" is "/usr/lib", while "/mnt" / "usr/lib" is "/mnt/usr/lib".
  return platform::SystemdHelperControl(
      {.root = root,
       .shippedUnits = root / std::filesystem::path(platform::SystemdHelperControl::defaultShippedUnits).relative_path(),
       .effectiveUser = ::geteuid(),
       .tell = [](std::string_view text) { std::cout << text << std::endl; }});
}

// What an administrator does next about a helper in `state`.
std::string nextStep(ear::HelperServiceState state) {
  // There is no default case, so a compiler that warns about switches can point out a state added
  // later; the empty text below covers values outside the enumerators.
  switch (state) {
    case ear::HelperServiceState::notFound:
      return "the helper's units are not shipped in " + std::string(platform::SystemdHelperControl::defaultShippedUnits);
    case ear::HelperServiceState::notRegistered: return "install the helper with: vek-ear-monitor --register (as root)";
    case ear::HelperServiceState::requiresApproval:
      return "approve the helper with: " + std::string(platform::SystemdHelperControl::approvalCommand);
    case ear::HelperServiceState::enabled: return "the helper is approved";
  }
  return "";
}

int registerHelper(platform::SystemdHelperControl& control) {
  const auto outcome = ear::HelperApprovalFlow::evaluate(control);
  // An error does not end the function: the state the flow arrived at is still printed, and that
  // state alone decides the exit code.
  if (outcome.error) fail("cannot register the helper: " + *outcome.error);
  std::cout << "helper: " << ear::text(outcome.state) << "\n";
  if (!outcome.openedSettings) std::cout << nextStep(outcome.state) << "\n";
  // A helper that still waits for approval counts as registered, so the exit code is 0 although
  // watch() would refuse to run yet.
  const bool registered =
      outcome.state == ear::HelperServiceState::enabled || outcome.state == ear::HelperServiceState::requiresApproval;
  return registered ? 0 : 1;
}

// The helper's latest counters, as the last answer brought them.
class KnownCounters {
 public:
  void set(ear::RelayCounters counters) {
    const std::lock_guard lock(mutex_);
    last_ = counters;
  }
  std::optional<ear::RelayCounters> get() const {
    const std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  // await() blocks the main thread until a completion has run, so completions come on another
  // thread. The tick reads there what they store, hence the lock and the copy that get() returns.
  mutable std::mutex mutex_;
  // Empty until the first answer has come.
  std::optional<ear::RelayCounters> last_;
};

// Builds the closing line in either format. The export part appears only if the feed has export
// counters, and the running time only in the text form.
std::string summaryLine(const MonitorOptions& options, const ear::RelayFramePump& pump, const tools::MonitorFeed& feed,
                        double seconds) {
  if (options.json) {
    auto line = tools::summaryJSON(pump);
    line["summary"]["taken"] = feed.taken();
    line["summary"]["flows"] = feed.flowCount();
    line["summary"]["devices"] = feed.deviceCount();
    if (const auto exported = feed.exportCounters()) {
      // flowExportJSON() wraps its result in an object of its own; only the inner "ipfix" value is
      // put into the summary.
      line["summary"]["ipfix"] = tools::flowExportJSON(options.flowExport.settings.collector, *exported)["ipfix"];
    }
    return base::writeJSON(line);
  }
  std::ostringstream text;
  // Together with std::fixed this means one decimal: 12.34 seconds print as 12.3.
  text.precision(1);
  text << std::fixed << "stopped after " << seconds << " s: " << feed.taken() << " frames in " << pump.buffers
       << " buffers (" << pump.malformedBuffers << " malformed buffers, " << pump.undecodableFrames
       << " undecodable frames), " << feed.flowCount() << " flows, " << feed.deviceCount() << " devices";
  if (const auto exported = feed.exportCounters()) {
    text << "; " << exported->flows << " flow records sent to " << options.flowExport.settings.collector.text() << ", "
         << exported->unsentFlows << " not sent";
  }
  return text.str();
}

// Runs in three stages. Local checks and outputs come first, so that their failures are told
// before the helper is contacted; then the client is created, pinged for its version and told to
// start; then the run loop ticks until something stops it, and the shutdown drains the feed and
// prints the summary. The result is the process's exit code.
int watch(const MonitorOptions& options, platform::SystemdHelperControl& control) {
  const auto state = control.state();
  if (state != ear::HelperServiceState::enabled) {
    std::cout << ear::EarHelperStatusMapper::status(state, false, false).displayText() << std::endl;
    fail(nextStep(state));
    return 1;
  }

  // Tested before the capture file is opened, so a user the helper would refuse does not touch the
  // file at writePath.
  if (const auto problem = platform::ClientGroup::selfProblem()) {
    fail("the helper serves only root and the members of its clients' group: " + *problem);
    return 1;
  }
  std::unique_ptr<tools::PcapWriter> pcap;
  if (!options.writePath.empty()) {
    auto opened = tools::PcapWriter::open(options.writePath, options.overwrite ? tools::PcapWriter::Existing::overwrite
                                                                                 : tools::PcapWriter::Existing::refuse);
    if (!opened) {
      fail(opened.error());
      return 1;
    }
    pcap = std::move(*opened);
  }

  std::unique_ptr<tools::FlowExporter> exporter;
  if (options.flowExport.exporting) {
    auto started = tools::FlowExporter::start(options.flowExport.settings, std::chrono::system_clock::now());
    if (!started) {
      fail(started.error());
      return 1;
    }
    exporter = std::move(*started);
  }

  // Declared ahead of the feed and the timers, whose callbacks refer to it, so that these locals
  // are destroyed before it is.
  base::RunLoop loop;
  // Shared with the connection's thread, which may still deliver while this one ends.
  const auto screen = std::make_shared<tools::MonitorScreen>(std::cout, ::isatty(STDOUT_FILENO) == 1 && !options.frames);
  // Takes over the pcap writer and the exporter, either of which may be null when its option was
  // not given. From here on both are reached only through the feed.
  const auto feed = std::make_shared<tools::MonitorFeed>(tools::MonitorFeed::Settings{options.frames, options.count},
                                                         *screen, std::move(pcap), std::move(exporter),
                                                         [&loop] { loop.stop(); });
  // The callback holds the screen as well as the feed, because the feed was given a plain
  // reference to the screen and does not receive its shared pointer.
  const auto sink = std::make_shared<ear::RelaySinkReceiver>(
      platform::NetworkInterfaces::hardwareAddresses(),
      [feed, screen](ear::FrameBatch batch) { feed->take(std::move(batch)); });
  const auto client = ear::HelperRelayClient::create(
      ear::VEKEarSigningIdentity{}, sink,
      {.runtimeDirectory = options.runtimeDirectory, .verifier = platform::registryPeerVerifier(options.registry)});
  if (!client) {
    fail("this build's signing identity gives no helper requirement");
    return 2;
  }
  // However the run ends, the relay is stopped and the connection ended.
  const std::unique_ptr<ear::HelperRelayClient, void (*)(ear::HelperRelayClient*)> stopper(
      client.get(), [](ear::HelperRelayClient* relay) { relay->stop(); });

  using Version = std::pair<std::optional<std::int64_t>, std::optional<std::string>>;
  const auto version = await<Version>([&](auto done) {
    client->ping([done](std::optional<std::int64_t> v, std::optional<std::string> error) { done({v, std::move(error)}); });
  });
  if (!version) {
    fail("the helper did not answer in time");
    return 1;
  }
  if (version->second) {
    fail(*version->second);
    return 1;
  }
  // A missing version compares unequal as well, and is then reported as version 0.
  if (version->first != ear::VEKEarHelperContract::protocolVersion) {
    std::ostringstream text;
    text << "the helper speaks protocol version " << version->first.value_or(0) << ", this monitor "
         << ear::VEKEarHelperContract::protocolVersion;
    fail(text.str());
    return 1;
  }
  using Started = std::pair<bool, std::optional<std::string>>;
  const auto started = await<Started>([&](auto done) {
    client->start([done](bool ok, std::optional<std::string> message) { done({ok, std::move(message)}); });
  });
  if (!started) {
    fail("the helper did not answer in time");
    return 1;
  }
  if (!started->first) {
    fail("the relay did not start: " + started->second.value_or("no reason given"));
    return 1;
  }

  const auto known = std::make_shared<KnownCounters>();
  // The completion holds its own share of the counters, since an answer may arrive after watch()
  // has returned. An empty answer leaves the previous counters in place.
  const auto askCounters = [&client, known] {
    client->counters([known](std::optional<ear::RelayCounters> counters) {
      if (counters) known->set(*counters);
    });
  };
  // Asked ahead of the first tick, which comes a second later. Each completed tick then shows the
  // latest answer there is and asks for the next, so the display does not wait for the helper.
  askCounters();
  std::optional<tools::DeviceLog> devicesLog;
  if (options.devicesLog) devicesLog.emplace(platform::systemJournal("vek-ear-monitor"));
  UnsentReport unsent(unsentInterval);
  // Prints nothing for an empty count, which leaves it to UnsentReport to decide when a message is
  // due.
  const auto tellUnsent = [&](std::optional<std::uint64_t> count) {
    if (count) {
      fail(std::to_string(*count) + " flow records not sent to " + options.flowExport.settings.collector.text() +
           " so far");
    }
  };
  const auto begin = Clock::now();
  // Measured on the steady clock, so setting the system time during a run does not disturb the
  // stall detection or the reported duration. The feed gets system time instead.
  const auto elapsed = [begin] { return std::chrono::duration<double>(Clock::now() - begin).count(); };
  ear::EarStallDetector stall(options.stallSeconds);
  std::optional<std::string> ended;
  const auto tick = [&] {
    // Once the end has been seen, a further tick must not draw or ask the helper again.
    if (ended) return;
    // An assignment on purpose: it keeps the reason for the shutdown below and tests whether there
    // is one.
    if ((ended = sink->endedReason())) {
      loop.stop();
      return;
    }
    const auto last = known->get();
    // Received and dropped come from the helper and keep their initial values until it has
    // answered; delivered is counted on this side by the sink.
    ear::LiveEarCounters counters;
    if (last) {
      counters.received = last->received;
      counters.dropped = last->dropped;
    }
    counters.delivered = sink->deliveredFrames();
    // Needs received and delivered filled in above, as it judges the two together over time.
    counters.stalled = stall.observe(counters.received, counters.delivered, elapsed());
    const auto status = ear::EarHelperStatusMapper::status(state, true, sink->fullEar());
    auto lines = tools::tickLines(status, counters, options.json);
    const auto tables = feed->tables(options.flows, options.devices, options.json);
    lines.insert(lines.end(), tables.begin(), tables.end());
    // Status, flows and devices go out in one call, as a single block.
    screen->block(lines);
    feed->exportDue(std::chrono::system_clock::now());
    // Read after exportDue(), so that records lost in this tick's export are already counted.
    if (const auto exported = feed->exportCounters()) tellUnsent(unsent.observe(exported->unsentFlows, Clock::now()));
    if (devicesLog) devicesLog->record(feed->devices());
    askCounters();
  };
  const base::RepeatingTimer ticks(loop, tickInterval, tick);
  // Present only when a time limit was given. A repeating timer is enough for a single deadline
  // because its first firing stops the loop.
  std::optional<base::RepeatingTimer> deadline;
  if (options.seconds) {
    // Goes through floating-point seconds to keep fractions: 2.5 becomes 2,500,000,000
    // nanoseconds.
    deadline.emplace(loop, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(*options.seconds)),
                     [&loop] { loop.stop(); });
  }
  if (!loop.run(stopSignals)) {
    fail("cannot wait for Ctrl-C");
    return 1;
  }
  // The relay may have ended after the last tick looked. This is asked before client->stop(), so
  // that an end brought about by the stop itself is not reported as the relay's own.
  if (!ended) ended = sink->endedReason();
  // A relay that ended on its own still leaves flows open and devices unlogged:
  // they go out before the reason does.
  const double seconds = elapsed();
  // Stopped here, ahead of finish(), and once more by stopper on return, so stop() has to bear a
  // second call.
  client->stop();
  // Comes before the last device log, the summary and the final unsent count, which thereby
  // include what finishing the feed still changed. A failure is kept until the summary is out.
  const bool finished = feed->finish(std::chrono::system_clock::now());
  if (devicesLog) devicesLog->record(feed->devices());
  screen->line(summaryLine(options, sink->counters(), *feed, seconds));
  if (const auto exported = feed->exportCounters()) tellUnsent(unsent.last(exported->unsentFlows));
  if (!finished) fail(options.writePath + ": cannot write");
  if (ended) fail("the relay ended: " + *ended);
  // Ctrl-C, the time limit and the frame count are ordinary ends and give 0; a failed capture file
  // or a relay that ended by itself gives 1.
  return finished && !ended ? 0 : 1;
}

}  // namespace

// Gives up the start group before anything else, so that parsing arguments, opening files and
// talking to the helper happen without it.
int main(int argc, char** argv) {
  // Started set-group-id only for the loader's secure-execution mode.
  if (!platform::ClientGroup::giveUpStartGroup()) {
    std::cerr << "vek-ear-monitor: cannot give up the group it was started with\n";
    return 1;
  }
  // The views point into argv, which lasts as long as the process.
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto options = tools::parseMonitorOptions(args);
  if (!options) {
    // Bad arguments print the usage to standard error and exit with 2; asking for help prints the
    // same text to standard output and exits with 0.
    std::cerr << "vek-ear-monitor: " << options.error() << "\n" << tools::monitorUsage << tools::flowExportUsage;
    return 2;
  }
  if (options->mode == MonitorOptions::Mode::help) {
    std::cout << tools::monitorUsage << tools::flowExportUsage;
    return 0;
  }
  // Before any thread exists, so that Ctrl-C reaches the run loop and ends the
  // relay cleanly instead of the process.
  if (!base::blockSignals(stopSignals)) {
    fail("cannot block the stop signals");
    return 1;
  }
  auto control = helperControl(*options);
  if (options->mode == MonitorOptions::Mode::registerHelper) return registerHelper(control);
  return watch(*options, control);
}

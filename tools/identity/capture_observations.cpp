/*
 * Runs each buffer of a pcap file through a RelayFramePump and resolves the senders its frames
 * name in the identity table.
 */
#include "tools/identity/capture_observations.h"

#include <span>
#include <vector>

#include "ear/capture/bpf_record.h"
#include "ear/client/relay_frame_pump.h"
#include "ear/identity/frame_observation.h"
#include "tools/capture_file/capture_input.h"

namespace vek::tools {

base::Expected<void, std::string> observeCapture(const std::string& path, ear::IdentityTable& table) {
  // One pump serves the whole file, rather than a new one for each buffer.
  ear::RelayFramePump pump;
  return readPcapBuffers(path, [&](std::span<const std::uint8_t> buffer) {
    for (const auto& [record, frame] : pump.ingest({buffer.begin(), buffer.end()})) {
      const auto observation = ear::observationFromFrame(frame);
      // No hardware token is passed, only the addresses and the capture time.
      if (!observation) continue;
      (void)table.resolve(observation->mac, observation->ip, std::nullopt,
                          ear::captureInstant(record.seconds, record.microseconds));
    }
  });
}

}  // namespace vek::tools

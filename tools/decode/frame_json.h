// The JSON lines vek-ear-decode prints: one per record (decoded or not) and one
// summary. Other tools read these lines, so their keys and forms stay fixed.
#pragma once

#include <chrono>

#include "base/json.h"
#include "ear/capture/bpf_record.h"
#include "ear/client/relay_frame_pump.h"
#include "ear/decode/decoded_frame.h"
#include "ear/decode/ear_malformed.h"

namespace vek::tools {

// A time as seconds since 1970 with exactly its microseconds, as a JSON number.
base::JSON secondsJSON(std::chrono::sys_time<std::chrono::microseconds> time);

base::JSON decodedRecordJSON(const ear::BPFRecordView& record, const ear::DecodedFrame& frame);
base::JSON undecodableRecordJSON(const ear::BPFRecordView& record, const ear::EarMalformed& malformed);
base::JSON summaryJSON(const ear::RelayFramePump& counters);

}  // namespace vek::tools

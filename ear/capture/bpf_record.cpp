/*
 * Collects an owning copy of each record that visit delivers, leaving bounds checks and fault
 * detection to visit.
 */
#include "ear/capture/bpf_record.h"

namespace vek::ear::BPFRecordWalker {

Walk walk(std::span<const std::uint8_t> buffer, std::optional<std::size_t> count) {
  Walk result;
  result.malformed = visit(buffer, count, [&](const BPFRecordView& record) { result.records.push_back(record.copy()); });
  return result;
}

}  // namespace vek::ear::BPFRecordWalker

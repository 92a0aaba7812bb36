// Capture files to capture buffers, so that the tools feed the client's real
// delivery path with buffers like the ones the relay sends.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/expected.h"

namespace vek::tools {

using BufferSink = std::function<void(std::span<const std::uint8_t>)>;

// Packs the records of a pcap file, in file order, into capture buffers of at most
// `capacity` bytes (a record that cannot fit even an empty buffer goes alone into a
// buffer of its own size). Ethernet link type only. On failure the error text;
// buffers handed out before an error stand.
[[nodiscard]] base::Expected<void, std::string> readPcapBuffers(const std::string& path, const BufferSink& sink,
                                           std::size_t capacity = 262144);

// Cuts a file of raw capture records into buffers of at most `capacity` bytes at
// record boundaries, filling each as the capture device does (the last frame of a
// buffer may end unaligned right at the capacity). Only the record sizes are read here; from a record whose header
// is unreadable on, the rest of the file (up to `capacity` bytes) goes as one buffer
// and the walk that receives it judges it.
[[nodiscard]] base::Expected<void, std::string> readRawBuffers(const std::string& path, const BufferSink& sink,
                                          std::size_t capacity = 262144);

// One buffer of a raw file. A buffer ends where its last frame ends; the alignment
// padding after it belongs to no buffer.
struct RawCut {
  std::size_t offset = 0;
  std::size_t length = 0;
  friend bool operator==(const RawCut&, const RawCut&) = default;
};

// The cut of `bytes` that readRawBuffers makes, in order.
std::vector<RawCut> cutRawBuffers(std::span<const std::uint8_t> bytes, std::size_t capacity);

}  // namespace vek::tools

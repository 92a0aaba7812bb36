// vek-ear-decode: decodes a capture file through the client's delivery path and
// prints one JSON line per record, then one summary line. Standard output carries
// only those lines; messages go to standard error.
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "ear/capture/bpf_record.h"
#include "ear/client/relay_sink_receiver.h"
#include "ear/decode/frame_decoder.h"
#include "ear/net/mac.h"
#include "tools/decode/capture_input.h"
#include "tools/decode/frame_json.h"

namespace {

using namespace vek;

constexpr std::string_view usage =
    "usage: vek-ear-decode [--bpf] [--own-mac MAC]... FILE\n"
    "  FILE        a pcap file of an Ethernet link (with --bpf: raw capture records)\n"
    "  --own-mac   an address of this host, for the full-ear verdict (repeatable)\n";

struct Options {
  bool raw = false;
  std::set<std::uint64_t> ownMACs;
  std::string path;
};

std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--bpf") {
      options.raw = true;
    } else if (arg == "--own-mac" && i + 1 < argc) {
      const auto mac = ear::parseMAC(argv[++i]);
      if (!mac) {
        std::cerr << "vek-ear-decode: not a hardware address: " << argv[i] << "\n";
        return std::nullopt;
      }
      options.ownMACs.insert(mac->raw);
    } else if (!arg.starts_with("--") && options.path.empty()) {
      options.path = arg;
    } else {
      std::cerr << "vek-ear-decode: unexpected argument: " << arg << "\n";
      return std::nullopt;
    }
  }
  if (options.path.empty()) return std::nullopt;
  return options;
}

void println(const base::JSON& line) { std::cout << base::writeJSON(line) << '\n'; }

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::cout << usage;
    return 0;
  }
  const auto options = parseOptions(argc, argv);
  if (!options) {
    std::cerr << usage;
    return 2;
  }

  ear::FrameBatch batch;
  ear::RelaySinkReceiver receiver(options->ownMACs, [&](ear::FrameBatch frames) { batch = std::move(frames); });
  bool consistent = true;

  // The receiver decodes and counts; the records it refused are decoded once more
  // here only to print why.
  const auto deliver = [&](std::span<const std::uint8_t> buffer) {
    batch = ear::FrameBatch();
    receiver.deliver({buffer.begin(), buffer.end()});
    std::size_t next = 0;
    (void)ear::BPFRecordWalker::visit(buffer, std::nullopt, [&](const ear::BPFRecordView& record) {
      if (next < batch.size() && batch[next].record == record) {
        println(tools::decodedRecordJSON(record, batch[next++].frame));
        return;
      }
      const auto decoded = ear::FrameDecoder::decode(record.frame);
      if (decoded) {
        consistent = false;
        return;
      }
      println(tools::undecodableRecordJSON(record, decoded.error()));
    });
    consistent = consistent && next == batch.size();
  };

  const auto failure = options->raw ? tools::readRawBuffers(options->path, deliver)
                                    : tools::readPcapBuffers(options->path, deliver);
  if (failure) {
    std::cerr << "vek-ear-decode: " << *failure << "\n";
    return 1;
  }
  println(tools::summaryJSON(receiver.counters()));
  std::cout.flush();
  if (!consistent) {
    std::cerr << "vek-ear-decode: the receiver's frames differ from the buffer's records\n";
    return 3;
  }
  if (!std::cout) {
    std::cerr << "vek-ear-decode: cannot write the output\n";
    return 1;
  }
  return 0;
}

/*
 * Builds the JSON values for captured records and the closing summary. Both kinds of record line
 * start from recordBase, which supplies the time and the two lengths; a decoded record then gains
 * a "frame" member and an undecodable one a "malformed" member, so a reader can tell them apart by
 * key. The variant parts go through visitors that write a "kind" or "case" member to say which
 * alternative the rest describes. No state is kept between calls.
 */
#include "tools/decode/frame_json.h"

#include <cstdio>
#include <cstdlib>

namespace vek::tools {

namespace {

using base::JSON;
using namespace vek::ear;

JSON recordBase(const BPFRecordView& record) {
  // The seconds are widened to 64 bits before they are multiplied: 1714564800 * 1000000 is far
  // beyond 32 bits. Microseconds add forwards, so -1 s and 250000 us give -750000.
  const auto micros = std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(
      std::int64_t{record.seconds} * 1'000'000 + record.microseconds));
  return {{"ts", secondsJSON(micros)}, {"caplen", record.captureLength}, {"len", record.originalLength}};
}

JSON networkJSON(const EarNetworkLayer& network) {
  // std::visit picks the overload for the alternative held; an alternative that no overload
  // accepts would not compile, so a new kind of layer cannot be dropped silently.
  struct Visitor {
    JSON operator()(const ARPPacket& a) const {
      return {{"kind", "arp"},
              {"hardwareType", a.hardwareType},
              {"protocolType", a.protocolType},
              {"opcode", a.opcode},
              {"senderMAC", a.senderMAC.string()},
              {"senderIP", ipv4Text(a.senderIP)},
              {"targetMAC", a.targetMAC.string()},
              {"targetIP", ipv4Text(a.targetIP)}};
    }
    JSON operator()(const IPv4Header& h) const {
      return {{"kind", "ipv4"},
              {"headerLength", h.headerLength},
              {"totalLength", h.totalLength},
              {"identification", h.identification},
              {"dontFragment", h.dontFragment},
              {"moreFragments", h.moreFragments},
              {"fragmentOffset", h.fragmentOffset},
              {"ttl", h.ttl},
              {"proto", h.proto},
              {"src", ipv4Text(h.src)},
              {"dst", ipv4Text(h.dst)}};
    }
    // upperProtocol is kept beside nextHeader because the two can differ: 44 and 17 for a UDP
    // fragment. A packet without a fragment offset gets null, which keeps it apart from offset 0.
    JSON operator()(const IPv6Header& h) const {
      return {{"kind", "ipv6"},
              {"trafficClass", h.trafficClass},
              {"flowLabel", h.flowLabel},
              {"payloadLength", h.payloadLength},
              {"nextHeader", h.nextHeader},
              {"hopLimit", h.hopLimit},
              {"src", ipv6Text(h.src)},
              {"dst", ipv6Text(h.dst)},
              {"upperProtocol", h.upperProtocol},
              {"fragmentOffset", h.fragmentOffset ? JSON(*h.fragmentOffset) : JSON(nullptr)},
              {"moreFragments", h.moreFragments}};
    }
    JSON operator()(const OtherNetwork& o) const { return {{"kind", "other"}, {"etherType", o.etherType}}; }
  };
  return std::visit(Visitor{}, network);
}

JSON transportJSON(const std::optional<EarTransportLayer>& transport) {
  struct Visitor {
    JSON operator()(const TCPHeader& t) const {
      return {{"kind", "tcp"},       {"srcPort", t.srcPort},       {"dstPort", t.dstPort}, {"seq", t.seq},
              {"ack", t.ack},        {"headerLength", t.headerLength}, {"flags", t.flags}, {"window", t.window}};
    }
    JSON operator()(const UDPHeader& u) const {
      return {{"kind", "udp"}, {"srcPort", u.srcPort}, {"dstPort", u.dstPort}, {"length", u.length}};
    }
    JSON operator()(const OtherTransport& o) const { return {{"kind", "other"}, {"proto", o.proto}}; }
    JSON operator()(const FragmentTransport& f) const { return {{"kind", "fragment"}, {"proto", f.proto}}; }
  };
  // No transport, as with ARP, becomes null; that differs from the kind "other", which still
  // carries a protocol number.
  return transport ? std::visit(Visitor{}, *transport) : JSON(nullptr);
}

JSON malformedJSON(const EarMalformed& malformed) {
  struct Visitor {
    JSON operator()(const EarMalformed::Truncated& t) const {
      return {{"case", "truncated"}, {"layer", t.layer}, {"need", t.need}, {"have", t.have}};
    }
    JSON operator()(const EarMalformed::BadField& b) const {
      return {{"case", "badField"}, {"layer", b.layer}, {"field", b.field}, {"value", b.value}};
    }
    JSON operator()(const EarMalformed::TooDeep& d) const {
      return {{"case", "tooDeep"}, {"layer", d.layer}, {"limit", d.limit}};
    }
  };
  return std::visit(Visitor{}, malformed.value);
}

}  // namespace

JSON secondsJSON(std::chrono::sys_time<std::chrono::microseconds> time) {
  const std::int64_t micros = time.time_since_epoch().count();
  // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose positive
  // counterpart does not fit the signed type.
  const auto magnitude = micros < 0 ? 0 - static_cast<unsigned long long>(micros) : static_cast<unsigned long long>(micros);
  char text[40];
  // The sign is written apart because the whole seconds may be 0: -750000 gives "-", 0 and 750000,
  // so -0.750000. The six padded digits keep 42 microseconds as .000042. The longest text, a sign,
  // 13 digits, the point and 6 digits, fits the array.
  std::snprintf(text, sizeof text, "%s%llu.%06llu", micros < 0 ? "-" : "", magnitude / 1'000'000, magnitude % 1'000'000);
  // Reading the decimal text gives the double nearest to it, which prints back as written.
  return JSON(std::strtod(text, nullptr));
}

JSON decodedRecordJSON(const BPFRecordView& record, const DecodedFrame& frame) {
  const auto& eth = frame.ethernet;
  JSON out = recordBase(record);
  // Braces around key and value pairs become an object, while the two plain numbers of
  // payloadRange become an array such as [58,58].
  out["frame"] = {
      {"eth",
       {{"dst", eth.dst.string()},
        {"src", eth.src.string()},
        {"etherType", eth.etherType},
        {"vlanIDs", JSON(std::vector<std::uint16_t>(eth.vlanIDs.begin(), eth.vlanIDs.end()))},
        {"payloadOffset", eth.payloadOffset}}},
      {"net", networkJSON(frame.network)},
      {"transport", transportJSON(frame.transport)},
      {"payloadRange", {frame.payloadRange.lower, frame.payloadRange.upper}},
      {"truncatedByCapture", frame.truncatedByCapture},
  };
  return out;
}

JSON undecodableRecordJSON(const BPFRecordView& record, const EarMalformed& malformed) {
  JSON out = recordBase(record);
  out["malformed"] = malformedJSON(malformed);
  return out;
}

JSON summaryJSON(const RelayFramePump& counters) {
  return {{"summary",
           {{"buffers", counters.buffers},
            {"malformedBuffers", counters.malformedBuffers},
            {"frames", counters.frames},
            {"undecodableFrames", counters.undecodableFrames},
            {"fullEar", counters.level.isFull()}}}};
}

}  // namespace vek::tools

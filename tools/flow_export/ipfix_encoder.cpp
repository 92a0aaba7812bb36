/*
 * Turns metered flows into finished IPFIX messages with libfixbuf. create() builds one template
 * for IPv4 and one for IPv6 flows; templates() then gives the message that describes them, and
 * records() fills as many messages as its flows need. All of them work on one fixbuf buffer and
 * one count of pending records, so calls on an encoder must not overlap. Messages are returned as
 * copied bytes, and sending them is left to the caller.
 */
#include "tools/flow_export/ipfix_encoder.h"

#include <fixbuf/public.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <vector>

namespace vek::tools {

namespace {

// IPFIX keeps set ids below 256 for templates and other special sets, so 256 is the first one free
// for data.
constexpr std::uint16_t ipv4TemplateID = 256;
constexpr std::uint16_t ipv6TemplateID = 257;

// A record as libfixbuf reads it: the template's elements in order, integers in
// host byte order (an IPv4 address too), IPv6 and hardware addresses as wire
// bytes, laid out so that no field needs padding before it.
template <typename Address>
struct FlowRecord {
  std::uint64_t flowStartMilliseconds;
  std::uint64_t flowEndMilliseconds;
  std::uint64_t packetDeltaCount;
  std::uint64_t octetDeltaCount;
  Address sourceAddress;
  Address destinationAddress;
  std::uint16_t sourceTransportPort;
  std::uint16_t destinationTransportPort;
  std::uint16_t vlanId;
  std::array<std::uint8_t, 6> sourceMacAddress;
  std::array<std::uint8_t, 6> destinationMacAddress;
  std::uint8_t protocolIdentifier;
  std::uint8_t flowEndReason;
};
using IPv4Record = FlowRecord<std::uint32_t>;
using IPv6Record = FlowRecord<std::array<std::uint8_t, 16>>;
// The offset of the last field proves that there is no padding before it: 4 x 8 bytes of times and
// counts, 2 x 4 of addresses, 3 x 2 of ports and VLAN, 2 x 6 of hardware addresses and 1 of
// protocol make 59. With 16-byte addresses the sum is 83. Only the end of the struct may be
// padded.
static_assert(offsetof(IPv4Record, flowEndReason) == 59);
static_assert(offsetof(IPv6Record, flowEndReason) == 83);

// fixbuf's spec arrays take mutable names.
char* name(const char* text) { return const_cast<char*>(text); }

// A record's elements in the order of its struct.
std::vector<fbInfoElementSpec_t> elementSpecs(bool ipv6) {
  const std::uint16_t addressBytes = ipv6 ? 16 : 4;
  // fixbuf finds each element in its information model by name, so the spelling must be the
  // standard one. Order and sizes must match FlowRecord field by field, since records are read
  // from memory by this description. The null entry ends the array.
  return {{name("flowStartMilliseconds"), 8, 0},
          {name("flowEndMilliseconds"), 8, 0},
          {name("packetDeltaCount"), 8, 0},
          {name("octetDeltaCount"), 8, 0},
          {name(ipv6 ? "sourceIPv6Address" : "sourceIPv4Address"), addressBytes, 0},
          {name(ipv6 ? "destinationIPv6Address" : "destinationIPv4Address"), addressBytes, 0},
          {name("sourceTransportPort"), 2, 0},
          {name("destinationTransportPort"), 2, 0},
          {name("vlanId"), 2, 0},
          {name("sourceMacAddress"), 6, 0},
          {name("destinationMacAddress"), 6, 0},
          {name("protocolIdentifier"), 1, 0},
          {name("flowEndReason"), 1, 0},
          FB_IESPEC_NULL};
}

// Takes over `error` and frees it, so the caller must not use it afterwards. A null error is
// allowed.
std::string errorText(GError* error, std::string_view doing) {
  std::string text = "cannot " + std::string(doing) + ": " + (error ? error->message : "no reason given");
  if (error) g_error_free(error);
  return text;
}

// Fractions of a millisecond are cut off.
std::uint64_t milliseconds(ear::FlowTime time) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

// The address sits in the low 48 bits, first byte highest: the shifts run 40, 32, down to 0, so
// 0x020000000099 gives 02 00 00 00 00 99.
void macBytes(ear::MAC mac, std::array<std::uint8_t, 6>& out) {
  for (std::size_t i = 0; i < 6; ++i) out[i] = static_cast<std::uint8_t>(mac.raw >> (40 - 8 * i));
}

// Each half is written from its highest byte down, `hi` into bytes 0 to 7 and `lo` into 8 to 15.
// For ::1 only `lo` is set, to 1, and only out[15] becomes 1.
void ipv6Bytes(ear::IPv6Address address, std::array<std::uint8_t, 16>& out) {
  for (std::size_t i = 0; i < 8; ++i) {
    out[i] = static_cast<std::uint8_t>(address.hi >> (56 - 8 * i));
    out[8 + i] = static_cast<std::uint8_t>(address.lo >> (56 - 8 * i));
  }
}

// Fills everything except the two IP addresses, whose type depends on the template.
template <typename Record>
void fillCommon(const MeteredFlow& flow, Record& record) {
  record.flowStartMilliseconds = milliseconds(flow.start);
  record.flowEndMilliseconds = milliseconds(flow.end);
  record.packetDeltaCount = flow.packets;
  record.octetDeltaCount = flow.bytes;
  record.sourceTransportPort = flow.key.srcPort;
  record.destinationTransportPort = flow.key.dstPort;
  // The template has the element in every record, so a flow without a tag must send something, and
  // sends 0.
  record.vlanId = flow.vlanID.value_or(0);
  macBytes(flow.srcMAC, record.sourceMacAddress);
  macBytes(flow.dstMAC, record.destinationMacAddress);
  record.protocolIdentifier = flow.key.proto;
  record.flowEndReason = static_cast<std::uint8_t>(flow.endReason);
}

}  // namespace

// The fixbuf objects behind an encoder, with the memory its messages are written to. The exporter
// keeps a pointer to `message`, so this struct must stay where it was made; the encoder holds it
// through a unique_ptr, which may move without moving it.
struct IPFIXEncoder::Fixbuf {
  fbInfoModel_t* model = nullptr;
  fBuf_t* buffer = nullptr;  // owns the session and the exporter
  fbSession_t* session = nullptr;
  fbExporter_t* exporter = nullptr;
  std::array<std::uint8_t, maxMessageBytes> message{};
  std::size_t pending = 0;  // records appended since the last message was taken

  ~Fixbuf() {
    // The buffer goes first, because its session holds templates made from the model.
    if (buffer) fBufFree(buffer);
    if (model) fbInfoModelFree(model);
  }

  // The message in the buffer, emitted into `message` and copied out.
  base::Expected<IPFIXMessage, std::string> take() {
    GError* error = nullptr;
    if (!fBufEmit(buffer, &error)) return base::Unexpected(errorText(error, "end an IPFIX message"));
    const std::size_t length = fbExporterGetMsgLen(exporter);
    // Copied, because the next message is written over the same array.
    IPFIXMessage taken{{message.begin(), message.begin() + static_cast<std::ptrdiff_t>(length)}, pending};
    // Starts the count for the next message; otherwise its records would include these.
    pending = 0;
    return taken;
  }
};

IPFIXEncoder::IPFIXEncoder(std::unique_ptr<Fixbuf> fixbuf) : fixbuf_(std::move(fixbuf)) {}
// Defined here because destroying the unique_ptr needs the complete Fixbuf.
IPFIXEncoder::~IPFIXEncoder() = default;

// Builds the model, the session with its two templates, and then the exporter and the buffer. The
// session belongs to nobody until the buffer takes it, so a failure before that has to release it
// by hand.
base::Expected<std::unique_ptr<IPFIXEncoder>, std::string> IPFIXEncoder::create(std::uint32_t observationDomain) {
  auto fixbuf = std::make_unique<Fixbuf>();
  fixbuf->model = fbInfoModelAlloc();
  fbSession_t* session = fbSessionAlloc(fixbuf->model);
  fbSessionSetDomain(session, observationDomain);
  for (const bool ipv6 : {false, true}) {
    GError* error = nullptr;
    auto specs = elementSpecs(ipv6);
    const std::uint16_t id = ipv6 ? ipv6TemplateID : ipv4TemplateID;
    fbTemplate_t* tmpl = fbTemplateAlloc(fixbuf->model);
    // One template serves as both the internal and the external one.
    if (!fbTemplateAppendSpecArray(tmpl, specs.data(), UINT32_MAX, &error) ||
        !fbSessionAddTemplate(session, TRUE, id, tmpl, &error) ||
        !fbSessionAddTemplate(session, FALSE, id, tmpl, &error)) {
      // The model needs no such call, as `fixbuf` frees it on return.
      fbSessionFree(session);
      return base::Unexpected(errorText(error, "make the IPFIX templates"));
    }
  }
  // The size given here is what limits a message, and with it the point where records() has to
  // begin another.
  fixbuf->exporter = fbExporterAllocBuffer(fixbuf->message.data(), maxMessageBytes);
  // From here on the buffer owns the session and the exporter, and freeing it frees both.
  fixbuf->buffer = fBufAllocForExport(session, fixbuf->exporter);
  fixbuf->session = session;
  // Each message is taken out as it fills, instead of going to a transport of fixbuf's own.
  fBufSetAutomaticMode(fixbuf->buffer, FALSE);
  return std::unique_ptr<IPFIXEncoder>(new IPFIXEncoder(std::move(fixbuf)));
}

// A successful records() call leaves nothing pending, so the message taken here then holds the
// templates alone and reports 0 records.
base::Expected<IPFIXMessage, std::string> IPFIXEncoder::templates(std::uint32_t exportTime) {
  Fixbuf& fb = *fixbuf_;
  fBufSetExportTime(fb.buffer, exportTime);
  GError* error = nullptr;
  // In manual mode fixbuf will not open a message for templates; both fit one.
  fBufSetAutomaticMode(fb.buffer, TRUE);
  const bool exported = fbSessionExportTemplates(fb.session, &error);
  // Switched back before the result is looked at, so that a failure does not leave the buffer in
  // automatic mode either.
  fBufSetAutomaticMode(fb.buffer, FALSE);
  if (!exported) return base::Unexpected(errorText(error, "export the IPFIX templates"));
  return fb.take();
}

// Appends the flows in order and takes a message out whenever the next record does not fit. If one
// step fails, the caller gets the error alone, without the messages already finished.
base::Expected<std::vector<IPFIXMessage>, std::string> IPFIXEncoder::records(std::span<const MeteredFlow> flows,
                                                                            std::uint32_t exportTime) {
  Fixbuf& fb = *fixbuf_;
  std::vector<IPFIXMessage> messages;
  fBufSetExportTime(fb.buffer, exportTime);
  const auto append = [&](std::uint16_t id, void* record, std::size_t size) -> base::Expected<void, std::string> {
    GError* error = nullptr;
    // Chosen again for each record, since IPv4 and IPv6 flows may alternate. The internal template
    // describes the struct in memory, the export template the record on the wire.
    if (!fBufSetInternalTemplate(fb.buffer, id, &error) || !fBufSetExportTemplate(fb.buffer, id, &error)) {
      return base::Unexpected(errorText(error, "choose an IPFIX template"));
    }
    // The second attempt is for a record that met a full message. One that does not fit a fresh
    // message either ends in an error, not in an endless loop.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fBufAppend(fb.buffer, static_cast<std::uint8_t*>(record), size, &error)) {
        ++fb.pending;
        return {};
      }
      if (attempt == 1 || !g_error_matches(error, FB_ERROR_DOMAIN, FB_ERROR_EOM)) break;
      // The message is full, or fixbuf has none open: take it, if it holds
      // records, and put the record into the next one.
      g_clear_error(&error);
      auto full = fb.take();
      if (!full) return base::Unexpected(full.error());
      if (full->records > 0) messages.push_back(std::move(*full));
      // The new message gets the same export time as the others of this batch, and its export
      // template is chosen anew before the record is tried again.
      fBufSetExportTime(fb.buffer, exportTime);
      if (!fBufSetExportTemplate(fb.buffer, id, &error)) return base::Unexpected(errorText(error, "choose an IPFIX template"));
    }
    return base::Unexpected(errorText(error, "add a flow to an IPFIX message"));
  };
  for (const auto& flow : flows) {
    base::Expected<void, std::string> appended;
    // The source address decides the family for both. A destination of the other family would make
    // std::get throw.
    if (const auto* v4 = std::get_if<std::uint32_t>(&flow.key.srcIP.value)) {
      IPv4Record record{};
      fillCommon(flow, record);
      record.sourceAddress = *v4;
      record.destinationAddress = std::get<std::uint32_t>(flow.key.dstIP.value);
      appended = append(ipv4TemplateID, &record, sizeof record);
    } else {
      IPv6Record record{};
      fillCommon(flow, record);
      ipv6Bytes(std::get<ear::IPv6Address>(flow.key.srcIP.value), record.sourceAddress);
      ipv6Bytes(std::get<ear::IPv6Address>(flow.key.dstIP.value), record.destinationAddress);
      appended = append(ipv6TemplateID, &record, sizeof record);
    }
    if (!appended) return base::Unexpected(appended.error());
  }
  // Takes the last, partly filled message. If 20 records fit one, 45 flows give two messages of 20
  // from the loop and one of 5 from here; no flows give no message.
  if (fb.pending) {
    auto last = fb.take();
    if (!last) return base::Unexpected(last.error());
    messages.push_back(std::move(*last));
  }
  return messages;
}

}  // namespace vek::tools

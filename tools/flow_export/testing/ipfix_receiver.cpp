/*
 * Binds a UDP socket to a loopback port the kernel picks, drains it without blocking, and parses
 * the collected bytes as IPFIX messages. datagrams() hands the raw datagrams over, setIDs() looks
 * at one of them, and dataRecords() reads a sequence. Templates live only as long as one
 * dataRecords() call, so a call needs the messages that carry the templates ahead of their data.
 * Both parsers stop reading a message at a set whose length does not fit, and keep what came
 * before.
 */
#include "tools/flow_export/testing/ipfix_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/byte_cursor.h"
#include "tools/flow_export/collector_socket.h"

namespace vek::tools::testing {

namespace {

constexpr std::uint16_t templateSetID = 2;
// Data sets are numbered from 256 up, and such a set's id is the id of the template that describes
// its records.
constexpr std::uint16_t firstDataSetID = 256;
constexpr std::size_t messageHeaderBytes = 16;

struct Field {
  std::uint16_t id;
  std::uint16_t length;
};

}  // namespace

IPFIXReceiver::IPFIXReceiver(Family family)
    : family_(family), fd_(::socket(family == Family::ipv4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  // Zeroed, so the port passed to bind is 0 and the kernel chooses a free one; getsockname then
  // writes that port back here.
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == Family::ipv4) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    length = sizeof v6;
  }
  // On failure port_ stays 0, which is what valid() tests.
  if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  port_ = ntohs(family == Family::ipv4 ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                       : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
}

std::string IPFIXReceiver::address() const { return CollectorAddress{host(), port_}.text(); }

std::vector<Datagram> IPFIXReceiver::datagrams() {
  std::vector<Datagram> all;
  // Larger than any UDP payload, so recv cannot cut a datagram short.
  Datagram buffer(65536);
  for (;;) {
    const auto got = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got < 0) return all;
    all.emplace_back(buffer.begin(), buffer.begin() + got);
  }
}

std::vector<std::uint16_t> setIDs(std::span<const std::uint8_t> message) {
  const base::ByteCursor cursor(message);
  if (!cursor.fits(0, messageHeaderBytes) || cursor.be16(0) != 10 || cursor.be16(2) != message.size()) return {};
  std::vector<std::uint16_t> ids;
  for (std::size_t at = messageHeaderBytes; cursor.fits(at, 4);) {
    const std::size_t length = cursor.be16(at + 2);
    // The length counts the set's own 4-byte header; without the lower bound a length of 0 would
    // keep the loop in place.
    if (length < 4 || !cursor.fits(at, length)) break;
    ids.push_back(cursor.be16(at));
    at += length;
  }
  return ids;
}

std::vector<IPFIXRecord> dataRecords(std::span<const Datagram> messages) {
  std::map<std::uint16_t, std::vector<Field>> templates;
  std::vector<IPFIXRecord> records;
  for (const auto& message : messages) {
    const base::ByteCursor cursor(message);
    for (std::size_t at = messageHeaderBytes; cursor.fits(at, 4);) {
      const std::uint16_t id = cursor.be16(at);
      const std::size_t end = at + cursor.be16(at + 2);
      if (end < at + 4 || !cursor.fits(at, end - at)) break;
      if (id == templateSetID) {
        for (std::size_t in = at + 4; in + 4 <= end;) {
          const std::uint16_t templateID = cursor.be16(in);
          const std::size_t count = cursor.be16(in + 2);
          in += 4;
          std::vector<Field> fields;
          for (std::size_t i = 0; i < count && in + 4 <= end; ++i, in += 4) {
            fields.push_back({cursor.be16(in), cursor.be16(in + 2)});
          }
          templates[templateID] = fields;
        }
      } else if (const auto found = templates.find(id); id >= firstDataSetID && found != templates.end()) {
        std::size_t recordBytes = 0;
        for (const auto& field : found->second) recordBytes += field.length;
        // What is left at the end and shorter than a record is skipped as padding; a template
        // without bytes would loop here forever.
        for (std::size_t in = at + 4; recordBytes > 0 && in + recordBytes <= end;) {
          IPFIXRecord record;
          for (const auto& field : found->second) {
            if (field.length <= 8) {
              std::uint64_t value = 0;
              // Network byte order: the bytes 01 02 give 1 * 256 + 2 = 258.
              for (const auto byte : cursor.bytes(in, field.length)) value = value << 8 | byte;
              record[field.id] = value;
            }
            in += field.length;
          }
          records.push_back(std::move(record));
        }
      }
      at = end;
    }
  }
  return records;
}

}  // namespace vek::tools::testing

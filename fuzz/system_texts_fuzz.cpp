// Texts and bytes the system hands the helpers: the kernel's routing messages and
// neighbour dumps, route and process files, netstat's lines, and the rule text the packet
// filter tool reads. Each gives a value or a refusal, never a crash; rules that
// parse always make a script.
#include <cstdint>
#include <span>
#include <string_view>

#include "contain/quarantine/network_neighbourhood.h"
#include "platform/linux/processes/integrity_text.h"
#include "platform/linux/network/kernel_neighbours.h"
#include "platform/linux/network/network_interfaces.h"
#include "platform/linux/packet_filter/nft_anchor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace VEKQuarantine = vek::contain::VEKQuarantine;
  namespace IntegrityText = vek::platform::IntegrityText;
  namespace NetworkInterfaces = vek::platform::NetworkInterfaces;
  namespace NftAnchor = vek::platform::NftAnchor;
  namespace KernelNeighbours = vek::platform::KernelNeighbours;
  (void)VEKQuarantine::neighboursInRoutingMessages(bytes);
  (void)VEKQuarantine::defaultGatewaysInNetstat(text);
  (void)IntegrityText::secureExecution(bytes);
  (void)IntegrityText::parseStatus(text);
  (void)IntegrityText::parseMaps(text);
  (void)NetworkInterfaces::defaultRouteInterface(text);
  (void)NetworkInterfaces::defaultGateways(text);
  bool done = false;
  (void)KernelNeighbours::parse(bytes, done);
  if (const auto rules = NftAnchor::parse(text)) {
    (void)NftAnchor::loadScript("com.apple/250.VEKQuarantine", *rules, true, {"eth0"});
  }
  return 0;
}

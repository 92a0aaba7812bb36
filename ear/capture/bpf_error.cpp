/*
 * Turns a BPFError into one line of text by visiting its variant, with the payload in brackets
 * where the case has one.
 */
#include "ear/capture/bpf_error.h"

namespace vek::ear {

std::string BPFError::text() const {
  // std::visit needs an overload for every alternative, so a new case in the variant won't compile
  // until it gets its text here.
  struct Visitor {
    std::string operator()(const NoFreeDevice& e) const { return "noFreeDevice(errno: " + std::to_string(e.errnum) + ")"; }
    std::string operator()(const IoctlFailed& e) const {
      return "ioctlFailed(\"" + e.request + "\", errno: " + std::to_string(e.errnum) + ")";
    }
    std::string operator()(const NotEthernet& e) const { return "notEthernet(dlt: " + std::to_string(e.dlt) + ")"; }
    std::string operator()(const ReadFailed& e) const { return "readFailed(errno: " + std::to_string(e.errnum) + ")"; }
    std::string operator()(const SeeSentNotZero&) const { return "seeSentNotZero"; }
    std::string operator()(const BadInterfaceName&) const { return "badInterfaceName"; }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace vek::ear

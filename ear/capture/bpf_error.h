// BPFError: why a capture device operation failed.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace vek::ear {

struct BPFError {
  // No capture device could be opened, or a close is still pending.
  struct NoFreeDevice {
    std::int32_t errnum = 0;
    friend bool operator==(const NoFreeDevice&, const NoFreeDevice&) = default;
  };
  // A control request failed or was issued without an open device.
  struct IoctlFailed {
    std::string request;
    std::int32_t errnum = 0;
    friend bool operator==(const IoctlFailed&, const IoctlFailed&) = default;
  };
  // The bound interface's data-link type is not Ethernet (1).
  struct NotEthernet {
    std::uint32_t dlt = 0;
    friend bool operator==(const NotEthernet&, const NotEthernet&) = default;
  };
  // A read failed, or was attempted without a usable device.
  struct ReadFailed {
    std::int32_t errnum = 0;
    friend bool operator==(const ReadFailed&, const ReadFailed&) = default;
  };
  // The device still delivers the frames the host itself sends.
  struct SeeSentNotZero {
    friend bool operator==(const SeeSentNotZero&, const SeeSentNotZero&) = default;
  };
  // The interface name is empty, too long or has a forbidden byte.
  struct BadInterfaceName {
    friend bool operator==(const BadInterfaceName&, const BadInterfaceName&) = default;
  };

  std::variant<NoFreeDevice, IoctlFailed, NotEthernet, ReadFailed, SeeSentNotZero, BadInterfaceName> value;

  // The case and its payload, e.g. ioctlFailed("BIOCSETIF", errno: 6) or seeSentNotZero.
  std::string text() const;

  friend bool operator==(const BPFError&, const BPFError&) = default;
};

}  // namespace vek::ear

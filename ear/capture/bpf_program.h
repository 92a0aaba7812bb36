// The fixed capture filter and the capture device's control requests.
//
// The filter admits ARP and three layer-2 industrial and discovery EtherTypes;
// TCP, UDP and SCTP on a fixed list of industrial-control, remote-administration,
// web and name-service ports; and every TCP segment that opens or resets a
// connection. It reads the EtherType at offset 12, so tagged frames are refused,
// and stores at most 1024 bytes of each accepted frame. Only `instructions` is
// installed; `expression` is the same filter in the usual expression language, so
// people can check the table against their own filter compiler.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vek::ear {

// One classic-BPF instruction, laid out as the capture device takes it (8 bytes).
struct BPFInsn {
  std::uint16_t code = 0;
  std::uint8_t jt = 0;
  std::uint8_t jf = 0;
  std::uint32_t k = 0;

  friend constexpr bool operator==(const BPFInsn&, const BPFInsn&) = default;
};
static_assert(sizeof(BPFInsn) == 8);

namespace BPFProgram {

inline constexpr std::string_view expression =
    "ether proto 0x806 or ether proto 0x88b8 or ether proto 0x8892 or ether proto 0x88cc or "
    "(ip6 and ip6[6] = 6 and ip6[53] & 6 != 0) or ((ip or ip6) and (tcp port 502 or tcp port 102 or "
    "tcp port 2404 or tcp port 20256 or udp port 1740 or udp port 27127 or tcp port 1883 or "
    "tcp port 8883 or tcp port 20000 or tcp port 44818 or udp port 2222 or udp port 47808 or "
    "tcp port 4840 or udp port 34964 or port 9600 or tcp port 22 or tcp port 23 or tcp port 445 or "
    "tcp port 3389 or tcp port 5900 or tcp port 5985 or tcp port 443 or tcp port 5986 or tcp port 80 or "
    "tcp port 8080 or port 5094 or tcp port 18245 or port 4712 or udp port 34962 or udp port 34963 or "
    "udp port 34980 or udp port 53 or tcp[tcpflags] & (tcp-syn|tcp-rst) != 0))";

// The most bytes of an accepted frame the filter keeps.
inline constexpr std::uint32_t snapLength = 1024;

// `expression` compiled for an Ethernet link with a snapshot length of 1024, with
// the optimiser on. Row 180 accepts (keeping 1024 bytes), row 181 rejects.
inline constexpr std::array<BPFInsn, 182> instructions = {{
    {0x28, 0, 0, 0x0000000c}, {0x15, 178, 0, 0x00000806}, {0x15, 177, 0, 0x000088b8},
    {0x15, 176, 0, 0x00008892}, {0x15, 175, 0, 0x000088cc}, {0x15, 0, 76, 0x000086dd},
    {0x30, 0, 0, 0x00000014}, {0x15, 0, 2, 0x00000006}, {0x30, 0, 0, 0x00000043},
    {0x45, 170, 0, 0x00000006}, {0x30, 0, 0, 0x00000014}, {0x15, 0, 47, 0x00000006},
    {0x28, 0, 0, 0x00000036}, {0x15, 166, 0, 0x000001f6}, {0x15, 165, 0, 0x00000066},
    {0x15, 164, 0, 0x00000964}, {0x15, 163, 0, 0x00004f20}, {0x15, 162, 0, 0x0000075b},
    {0x15, 161, 0, 0x000022b3}, {0x15, 160, 0, 0x00004e20}, {0x15, 159, 0, 0x0000af12},
    {0x15, 158, 0, 0x000012e8}, {0x15, 157, 0, 0x00002580}, {0x15, 156, 0, 0x00000016},
    {0x15, 155, 0, 0x00000017}, {0x15, 154, 0, 0x000001bd}, {0x15, 153, 0, 0x00000d3d},
    {0x15, 152, 0, 0x0000170c}, {0x15, 151, 0, 0x00001761}, {0x15, 150, 0, 0x000001bb},
    {0x15, 149, 0, 0x00001762}, {0x15, 148, 0, 0x00000050}, {0x15, 147, 0, 0x00001f90},
    {0x15, 146, 0, 0x000013e6}, {0x15, 145, 0, 0x00004745}, {0x15, 144, 0, 0x00001268},
    {0x28, 0, 0, 0x00000038}, {0x15, 142, 0, 0x000001f6}, {0x15, 141, 0, 0x00000066},
    {0x15, 140, 0, 0x00000964}, {0x15, 139, 0, 0x00004f20}, {0x15, 138, 0, 0x0000075b},
    {0x15, 137, 0, 0x000022b3}, {0x15, 136, 0, 0x00004e20}, {0x15, 135, 0, 0x0000af12},
    {0x15, 134, 0, 0x000012e8}, {0x15, 133, 0, 0x00002580}, {0x15, 132, 0, 0x00000016},
    {0x15, 131, 0, 0x00000017}, {0x15, 130, 0, 0x000001bd}, {0x15, 129, 0, 0x00000d3d},
    {0x15, 128, 0, 0x0000170c}, {0x15, 127, 0, 0x00001761}, {0x15, 126, 0, 0x000001bb},
    {0x15, 125, 0, 0x00001762}, {0x15, 124, 0, 0x00000050}, {0x15, 123, 0, 0x00001f90},
    {0x15, 122, 0, 0x000013e6}, {0x15, 121, 120, 0x00004745}, {0x15, 0, 15, 0x00000011},
    {0x28, 0, 0, 0x00000036}, {0x15, 118, 0, 0x000006cc}, {0x15, 117, 0, 0x000069f7},
    {0x15, 116, 0, 0x000008ae}, {0x15, 115, 0, 0x0000bac0}, {0x15, 114, 0, 0x00008894},
    {0x15, 113, 0, 0x00002580}, {0x15, 112, 0, 0x000013e6}, {0x15, 111, 0, 0x00001268},
    {0x15, 110, 0, 0x00008892}, {0x15, 109, 0, 0x00008893}, {0x15, 108, 0, 0x000088a4},
    {0x15, 107, 0, 0x00000035}, {0x28, 0, 0, 0x00000038}, {0x15, 105, 82, 0x000006cc},
    {0x15, 0, 105, 0x00000084}, {0x28, 0, 0, 0x00000036}, {0x15, 102, 0, 0x00002580},
    {0x15, 101, 0, 0x000013e6}, {0x15, 100, 0, 0x00001268}, {0x28, 0, 0, 0x00000038},
    {0x15, 98, 96, 0x00002580}, {0x15, 0, 98, 0x00000800}, {0x30, 0, 0, 0x00000017},
    {0x15, 0, 53, 0x00000006}, {0x28, 0, 0, 0x00000014}, {0x45, 94, 0, 0x00001fff},
    {0xb1, 0, 0, 0x0000000e}, {0x48, 0, 0, 0x0000000e}, {0x15, 90, 0, 0x000001f6},
    {0x15, 89, 0, 0x00000066}, {0x15, 88, 0, 0x00000964}, {0x15, 87, 0, 0x00004f20},
    {0x15, 86, 0, 0x0000075b}, {0x15, 85, 0, 0x000022b3}, {0x15, 84, 0, 0x00004e20},
    {0x15, 83, 0, 0x0000af12}, {0x15, 82, 0, 0x000012e8}, {0x15, 81, 0, 0x00002580},
    {0x15, 80, 0, 0x00000016}, {0x15, 79, 0, 0x00000017}, {0x15, 78, 0, 0x000001bd},
    {0x15, 77, 0, 0x00000d3d}, {0x15, 76, 0, 0x0000170c}, {0x15, 75, 0, 0x00001761},
    {0x15, 74, 0, 0x000001bb}, {0x15, 73, 0, 0x00001762}, {0x15, 72, 0, 0x00000050},
    {0x15, 71, 0, 0x00001f90}, {0x15, 70, 0, 0x000013e6}, {0x15, 69, 0, 0x00004745},
    {0x15, 68, 0, 0x00001268}, {0x48, 0, 0, 0x00000010}, {0x15, 66, 0, 0x000001f6},
    {0x15, 65, 0, 0x00000066}, {0x15, 64, 0, 0x00000964}, {0x15, 63, 0, 0x00004f20},
    {0x15, 62, 0, 0x0000075b}, {0x15, 61, 0, 0x000022b3}, {0x15, 60, 0, 0x00004e20},
    {0x15, 59, 0, 0x0000af12}, {0x15, 58, 0, 0x000012e8}, {0x15, 57, 0, 0x00002580},
    {0x15, 56, 0, 0x00000016}, {0x15, 55, 0, 0x00000017}, {0x15, 54, 0, 0x000001bd},
    {0x15, 53, 0, 0x00000d3d}, {0x15, 52, 0, 0x0000170c}, {0x15, 51, 0, 0x00001761},
    {0x15, 50, 0, 0x000001bb}, {0x15, 49, 0, 0x00001762}, {0x15, 48, 0, 0x00000050},
    {0x15, 47, 0, 0x00001f90}, {0x15, 46, 0, 0x000013e6}, {0x15, 45, 0, 0x00004745},
    {0x15, 44, 0, 0x00001268}, {0x50, 0, 0, 0x0000001b}, {0x45, 42, 43, 0x00000006},
    {0x15, 0, 29, 0x00000011}, {0x28, 0, 0, 0x00000014}, {0x45, 40, 0, 0x00001fff},
    {0xb1, 0, 0, 0x0000000e}, {0x48, 0, 0, 0x0000000e}, {0x15, 36, 0, 0x000006cc},
    {0x15, 35, 0, 0x000069f7}, {0x15, 34, 0, 0x000008ae}, {0x15, 33, 0, 0x0000bac0},
    {0x15, 32, 0, 0x00008894}, {0x15, 31, 0, 0x00002580}, {0x15, 30, 0, 0x000013e6},
    {0x15, 29, 0, 0x00001268}, {0x15, 28, 0, 0x00008892}, {0x15, 27, 0, 0x00008893},
    {0x15, 26, 0, 0x000088a4}, {0x15, 25, 0, 0x00000035}, {0x48, 0, 0, 0x00000010},
    {0x15, 23, 0, 0x000006cc}, {0x15, 22, 0, 0x000069f7}, {0x15, 21, 0, 0x000008ae},
    {0x15, 20, 0, 0x0000bac0}, {0x15, 19, 0, 0x00008894}, {0x15, 18, 0, 0x00002580},
    {0x15, 17, 0, 0x000013e6}, {0x15, 16, 0, 0x00001268}, {0x15, 15, 0, 0x00008892},
    {0x15, 14, 0, 0x00008893}, {0x15, 13, 0, 0x000088a4}, {0x15, 12, 13, 0x00000035},
    {0x15, 0, 12, 0x00000084}, {0x28, 0, 0, 0x00000014}, {0x45, 10, 0, 0x00001fff},
    {0xb1, 0, 0, 0x0000000e}, {0x48, 0, 0, 0x0000000e}, {0x15, 6, 0, 0x00002580},
    {0x15, 5, 0, 0x000013e6}, {0x15, 4, 0, 0x00001268}, {0x48, 0, 0, 0x00000010},
    {0x15, 2, 0, 0x00002580}, {0x15, 1, 0, 0x000013e6}, {0x15, 0, 1, 0x00001268},
    {0x6, 0, 0, 0x00000400}, {0x6, 0, 0, 0x00000000}, 
}};

// The table as a C initialiser listing, one "{ 0x28, 0, 0, 0x0000000c }," line per
// row, joined by line feeds with none after the last: the format filter compilers
// print, so the two can be compared byte for byte.
std::string ddText();

}  // namespace BPFProgram

namespace BPFIoctl {

struct Request {
  std::string_view name;
  std::uint32_t code;
};

inline constexpr Request BIOCGBLEN{"BIOCGBLEN", 0x40044266};
inline constexpr Request BIOCSBLEN{"BIOCSBLEN", 0xC0044266};
inline constexpr Request BIOCSETF{"BIOCSETF", 0x80104267};
inline constexpr Request BIOCFLUSH{"BIOCFLUSH", 0x20004268};
inline constexpr Request BIOCPROMISC{"BIOCPROMISC", 0x20004269};
inline constexpr Request BIOCGDLT{"BIOCGDLT", 0x4004426A};
inline constexpr Request BIOCSETIF{"BIOCSETIF", 0x8020426C};
inline constexpr Request BIOCSRTIMEOUT{"BIOCSRTIMEOUT", 0x8010426D};
inline constexpr Request BIOCGSTATS{"BIOCGSTATS", 0x4008426F};
inline constexpr Request BIOCIMMEDIATE{"BIOCIMMEDIATE", 0x80044270};
inline constexpr Request BIOCGSEESENT{"BIOCGSEESENT", 0x40044276};
inline constexpr Request BIOCSSEESENT{"BIOCSSEESENT", 0x80044277};

inline constexpr std::array<Request, 12> all = {BIOCGBLEN,     BIOCSBLEN,  BIOCSETF,      BIOCFLUSH,
                                                BIOCPROMISC,   BIOCGDLT,   BIOCSETIF,     BIOCSRTIMEOUT,
                                                BIOCGSTATS,    BIOCIMMEDIATE, BIOCGSEESENT, BIOCSSEESENT};

// The size of the unsigned 32-bit argument most requests take.
inline constexpr std::uint32_t u32 = 4;

// The table name of a request code, or "0x" and the code in lower-case hexadecimal.
std::string name(std::uint32_t code);

}  // namespace BPFIoctl

}  // namespace vek::ear

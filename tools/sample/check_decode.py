#!/usr/bin/python3
"""Cross-checks vek-ear-decode against scapy's dissector on random frames.

Usage: check_decode.py DECODER_BINARY [--frames N] [--seed S] [--keep PCAP]

Generates a seeded set of well-formed Ethernet frames (VLAN tags, ARP, IPv4 with
options and fragments, IPv6 with extension-header chains, TCP, UDP, ICMP, other
protocols and EtherTypes, capture cuts and Ethernet padding), writes them to a
pcap, runs the decoder on it and compares every reported field with what scapy
makes of the same bytes. Expected values come from scapy's layers and fields, so
a shared misreading of a header would have to be made twice, independently.

Exits 0 when every record and the summary agree; otherwise prints the first 20
differences and exits 1.
"""

import argparse
import ipaddress
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
from decimal import Decimal

from scapy.layers.inet import ICMP, IP, TCP, UDP, IPOption
from scapy.layers.inet6 import (
    HBHOptUnknown,
    ICMPv6EchoReply,
    ICMPv6EchoRequest,
    IPv6,
    IPv6ExtHdrDestOpt,
    IPv6ExtHdrFragment,
    IPv6ExtHdrHopByHop,
    IPv6ExtHdrRouting,
    Pad1,
    PadN,
)
from scapy.layers.l2 import ARP, Dot1Q, Ether
from scapy.packet import Raw

SNAPLEN = 1024
MIN_FRAME = 60
RECORD_HEADER = 18
BUFFER_CAPACITY = 262144
MAX_MISMATCHES_SHOWN = 20

EXT_HOP_BY_HOP, EXT_ROUTING, EXT_FRAGMENT, EXT_DEST_OPTS = 0, 43, 44, 60
EXT_HEADER_CLASSES = {
    EXT_HOP_BY_HOP: IPv6ExtHdrHopByHop,
    EXT_ROUTING: IPv6ExtHdrRouting,
    EXT_FRAGMENT: IPv6ExtHdrFragment,
    EXT_DEST_OPTS: IPv6ExtHdrDestOpt,
}

# Application dissectors play no part in the decoder's answer; keeping scapy at the
# transport layer also keeps random payloads from tripping its protocol parsers.
TCP.payload_guess = []
UDP.payload_guess = []


def _fragment_payload_class(self, payload):
    # scapy ends the chain at a non-first fragment header; the decoder walks on
    # while the next header is another extension header, and so must we.
    if self.offset > 0 and self.nh not in EXT_HEADER_CLASSES:
        return Raw
    return super(IPv6ExtHdrFragment, self).guess_payload_class(payload)


IPv6ExtHdrFragment.guess_payload_class = _fragment_payload_class

# Protocol numbers that are not TCP or UDP, including IPv6 extension headers the
# decoder does not walk (AH, mobility, HIP, shim6) and "no next header".
OTHER_PROTOCOLS = [0, 2, 4, 41, 47, 50, 51, 59, 89, 103, 112, 132, 135, 139, 140, 253, 255]
# EtherTypes with no decoder of their own; 0x88a8 is a service tag elsewhere but
# only 0x8100 is a tag here.
OTHER_ETHERTYPES = [0x88CC, 0x8892, 0x88A8, 0x9100, 0x88E3, 0x22F0, 0x88B5, 0x0842, 0x8035, 0x88F7, 0x0600, 0xFFFF]
# RFC 3692 experimental option types: no scapy class claims them.
EXPERIMENTAL_OPTION_TYPES = [0x1E, 0x3E, 0x5E, 0x7E, 0x9E, 0xBE, 0xDE, 0xFE]


# --------------------------------------------------------------------------
# Frame generation
# --------------------------------------------------------------------------

def random_bytes(rng, n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def random_mac(rng, unicast=True):
    octets = random_bytes(rng, 6)
    first = octets[0] & 0xFE if unicast else octets[0] | 0x01
    return ":".join("%02x" % b for b in bytes([first]) + octets[1:])


def random_dst_mac(rng):
    roll = rng.random()
    if roll < 0.1:
        return "ff:ff:ff:ff:ff:ff"
    if roll < 0.25:
        return random_mac(rng, unicast=False)
    return random_mac(rng)


def random_ipv6(rng):
    """Addresses chosen to exercise zero-run compression and embedded IPv4."""
    roll = rng.random()
    if roll < 0.15:
        v4 = rng.getrandbits(32)
        kind = rng.choice(["mapped", "compatible", "nat64", "translated"])
        if kind == "mapped":
            return str(ipaddress.IPv6Address(0xFFFF << 32 | v4))
        if kind == "compatible":
            return str(ipaddress.IPv6Address(v4))
        if kind == "nat64":
            return str(ipaddress.IPv6Address(0x0064FF9B << 96 | v4))
        return str(ipaddress.IPv6Address(0xFFFF << 48 | v4))
    if roll < 0.25:
        return rng.choice(["::", "::1", "1::", "fe80::1", "2001:db8::", "1:0:0:1:0:0:1:1", "1:0:1:0:0:1:0:0",
                           "1:1:1:1:1:1:1:0", "0:1:1:1:1:1:1:1", "1:0:0:0:1:0:0:0", "ff02::1:ff00:1"])
    if roll < 0.6:
        groups = [0 if rng.random() < 0.5 else rng.choice([rng.getrandbits(16), rng.getrandbits(4)])
                  for _ in range(8)]
    else:
        groups = [rng.getrandbits(16) for _ in range(8)]
    value = 0
    for group in groups:
        value = value << 16 | group
    return str(ipaddress.IPv6Address(value))


def random_payload_size(rng):
    roll = rng.random()
    if roll < 0.45:
        return rng.randint(0, 32)  # short enough to need Ethernet padding over IPv4
    if roll < 0.75:
        return rng.randint(33, 600)
    if roll < 0.97:
        return rng.randint(600, 1800)  # often cut at the snap length
    return rng.randint(1800, 9000)  # jumbo frames


def random_tcp_options(rng):
    options = []
    for _ in range(rng.randint(0, 6)):
        kind = rng.choice(["MSS", "WScale", "SAckOK", "Timestamp", "NOP", "SAck", "EOL"])
        if kind == "MSS":
            candidate = ("MSS", rng.getrandbits(16))
        elif kind == "WScale":
            candidate = ("WScale", rng.randint(0, 14))
        elif kind == "Timestamp":
            candidate = ("Timestamp", (rng.getrandbits(32), rng.getrandbits(32)))
        elif kind == "SAck":
            candidate = ("SAck", tuple(rng.getrandbits(32) for _ in range(2 * rng.randint(1, 3))))
        else:
            candidate = (kind, b"" if kind == "SAckOK" else None)
        if len(bytes(TCP(options=options + [candidate]))) <= 60:
            options.append(candidate)
    return options


def random_tcp(rng):
    return TCP(sport=rng.getrandbits(16), dport=rng.getrandbits(16), seq=rng.getrandbits(32),
               ack=rng.getrandbits(32), reserved=rng.choice([0, 0, 0, rng.getrandbits(3)]),
               flags=rng.getrandbits(9), window=rng.getrandbits(16), urgptr=rng.getrandbits(16),
               options=random_tcp_options(rng))


def random_transport(rng, proto, payload_size, ipv6=False):
    """The upper-layer header for `proto` followed by payload bytes."""
    data = random_bytes(rng, payload_size)
    if proto == 6:
        return random_tcp(rng) / data
    if proto == 17:
        udp = UDP(sport=rng.getrandbits(16), dport=rng.getrandbits(16))
        roll = rng.random()
        if roll < 0.05:
            udp.len = 8 + rng.randint(0, payload_size)  # shorter than the datagram
        elif roll < 0.1:
            udp.len = 8 + payload_size + rng.randint(1, 200)  # claims more than is there
        return udp / data
    if proto == 1:
        return ICMP(type=rng.choice([0, 8]), id=rng.getrandbits(16), seq=rng.getrandbits(16)) / data
    if proto == 58 and ipv6:
        cls = rng.choice([ICMPv6EchoRequest, ICMPv6EchoReply])
        return cls(id=rng.getrandbits(16), seq=rng.getrandbits(16), data=data)
    return Raw(data) if data else None


def random_ipv4_options(rng):
    raw = b""
    for _ in range(rng.randint(1, 4)):
        kind = rng.choice(["nop", "router-alert", "record-route", "timestamp", "unknown"])
        if kind == "nop":
            option = b"\x01"
        elif kind == "router-alert":
            option = b"\x94\x04\x00\x00"
        elif kind == "record-route":
            n = rng.randint(1, 4)
            option = bytes([7, 3 + 4 * n, 4]) + random_bytes(rng, 4 * n)
        elif kind == "timestamp":
            n = rng.randint(1, 3)
            option = bytes([0x44, 4 + 4 * n, 5, 0]) + random_bytes(rng, 4 * n)
        else:
            n = rng.randint(0, 6)
            option = bytes([rng.choice([0x88, 0x9E, 0x5E]), 2 + n]) + random_bytes(rng, n)
        if len(raw) + len(option) <= 40:
            raw += option
    raw += bytes(-len(raw) % 4)  # end-of-list padding to whole words
    return [IPOption(raw)]


def random_ipv4_address(rng):
    return str(ipaddress.IPv4Address(rng.getrandbits(32)))


def random_ipv4_datagram(rng):
    ip = IP(tos=rng.getrandbits(8), id=rng.getrandbits(16), ttl=rng.getrandbits(8),
            src=random_ipv4_address(rng), dst=random_ipv4_address(rng))
    if rng.random() < 0.3:
        ip.options = random_ipv4_options(rng)
    flags = 0x2 if rng.random() < 0.5 else 0  # DF
    if rng.random() < 0.05:
        flags |= 0x4  # the reserved bit
    proto = rng.choices([6, 17, 1, None], weights=[40, 35, 10, 15])[0]
    if proto is None:
        proto = rng.choice(OTHER_PROTOCOLS + [rng.getrandbits(8)])
    ip.proto = proto
    roll = rng.random()
    if roll < 0.15:
        # A non-first fragment: bytes from the middle of some datagram.
        ip.frag = rng.randint(1, 0x1FFF)
        ip.flags = flags | (0x1 if rng.random() < 0.5 else 0)
        return ip / random_bytes(rng, random_payload_size(rng))
    ip.frag = 0
    ip.flags = flags | (0x1 if roll < 0.3 else 0)  # a first fragment keeps its transport header
    upper = random_transport(rng, proto, random_payload_size(rng))
    return ip / upper if upper is not None else ip


def random_ext_header(rng, kind, next_header):
    if kind in (EXT_HOP_BY_HOP, EXT_DEST_OPTS):
        options = []
        room = rng.randint(0, 50)
        while room > 0:
            choice = rng.random()
            if choice < 0.2:
                options.append(Pad1())
                room -= 1
            elif choice < 0.5:
                n = rng.randint(0, min(room, 8))
                options.append(PadN(optdata=bytes(n)))
                room -= n + 2
            else:
                n = rng.randint(0, min(room, 12))
                options.append(HBHOptUnknown(otype=rng.choice(EXPERIMENTAL_OPTION_TYPES),
                                             optdata=random_bytes(rng, n)))
                room -= n + 2
        return EXT_HEADER_CLASSES[kind](nh=next_header, options=options)
    if kind == EXT_ROUTING:
        addresses = [random_ipv6(rng) for _ in range(rng.randint(0, 3))]
        return IPv6ExtHdrRouting(nh=next_header, type=rng.choice([0, 2, 3]), addresses=addresses,
                                 segleft=rng.randint(0, len(addresses)))
    offset = rng.choice([0, 0, rng.randint(1, 0x1FFF)])
    return IPv6ExtHdrFragment(nh=next_header, offset=offset, m=rng.getrandbits(1),
                              res1=rng.choice([0, rng.getrandbits(8)]), res2=rng.getrandbits(2),
                              id=rng.getrandbits(32))


def random_ipv6_datagram(rng):
    depth = rng.choice([0, 0, 1, 2, 3, rng.randint(4, 8)])  # the decoder follows up to 8
    chain = [rng.choice(list(EXT_HEADER_CLASSES)) for _ in range(depth)]
    upper = rng.choices([6, 17, 58, None], weights=[35, 30, 15, 20])[0]
    if upper is None:
        upper = rng.choice(OTHER_PROTOCOLS + [rng.getrandbits(8)])
        while upper in EXT_HEADER_CLASSES:
            upper = rng.getrandbits(8)
    headers = [random_ext_header(rng, kind, nxt) for kind, nxt in zip(chain, chain[1:] + [upper])]
    last_fragment = [h for h in headers if isinstance(h, IPv6ExtHdrFragment)][-1:]
    if last_fragment and last_fragment[0].offset != 0:
        upper_layer = Raw(random_bytes(rng, random_payload_size(rng)))  # fragment data, no header
    else:
        upper_layer = random_transport(rng, upper, random_payload_size(rng), ipv6=True)
    packet = IPv6(tc=rng.getrandbits(8), fl=rng.getrandbits(20), hlim=rng.getrandbits(8),
                  nh=(chain + [upper])[0], src=random_ipv6(rng), dst=random_ipv6(rng))
    for header in headers:
        packet = packet / header
    return packet / upper_layer if upper_layer is not None else packet


def random_arp(rng):
    # Built by hand so hardware and protocol types can vary freely; the lengths stay
    # those of Ethernet and IPv4 addresses.
    hardware = rng.choice([1, 1, 1, 6, rng.getrandbits(16)])
    protocol = rng.choice([0x0800, 0x0800, 0x0800, rng.getrandbits(16)])
    opcode = rng.choice([1, 2, 1, 2, 3, 4, 8, 9, rng.getrandbits(16)])
    return struct.pack(">HHBBH", hardware, protocol, 6, 4, opcode) + random_bytes(rng, 20)


def random_frame(rng):
    """One frame as it was on the wire, without the FCS."""
    frame = Ether(dst=random_dst_mac(rng), src=random_mac(rng))
    tags = rng.choices([0, 1, 2, 3, 4], weights=[60, 20, 10, 5, 5])[0]
    for _ in range(tags):
        frame = frame / Dot1Q(prio=rng.getrandbits(3), id=rng.getrandbits(1), vlan=rng.getrandbits(12))
    last = frame.getlayer(Dot1Q, tags) if tags else frame
    kind = rng.choices(["ipv4", "ipv6", "arp", "other"], weights=[40, 40, 10, 10])[0]
    if kind == "ipv4":
        frame = frame / random_ipv4_datagram(rng)
    elif kind == "ipv6":
        frame = frame / random_ipv6_datagram(rng)
    elif kind == "arp":
        last.type = 0x0806
        frame = frame / random_arp(rng)
    else:
        last.type = rng.choice(OTHER_ETHERTYPES + [rng.randint(0x0600, 0xFFFF)])
        while last.type in (0x0800, 0x0806, 0x86DD, 0x8100):
            last.type = rng.randint(0x0600, 0xFFFF)
        frame = frame / random_bytes(rng, rng.randint(0, 200))
    wire = bytes(frame)
    # Short frames reach the capture padded, with zeros or with leftover garbage;
    # a few stay short, as the host's own outgoing frames do.
    if len(wire) < MIN_FRAME and rng.random() < 0.9:
        pad = MIN_FRAME - len(wire)
        wire += bytes(pad) if rng.random() < 0.7 else random_bytes(rng, pad)
    return wire


def generate_records(rng, count):
    """(seconds, microseconds, captured bytes, original length) per frame."""
    records = []
    seconds = 1_700_000_000 + rng.getrandbits(24)
    for _ in range(count):
        seconds += rng.choice([0, 0, 0, 1, rng.randint(2, 100)])
        wire = random_frame(rng)
        records.append((seconds, rng.randrange(1_000_000), wire[:SNAPLEN], len(wire)))
    return records


def write_pcap(path, records):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, SNAPLEN, 1))
        for seconds, micros, captured, wirelen in records:
            f.write(struct.pack("<IIII", seconds, micros, len(captured), wirelen) + captured)


# --------------------------------------------------------------------------
# Expected values from scapy's dissection
# --------------------------------------------------------------------------

class CheckerError(Exception):
    """The checker itself could not make sense of a frame it generated."""


def mac_text(value):
    if isinstance(value, bytes):
        return ":".join("%02x" % b for b in value)
    return value.lower()


def ipv4_text(value):
    return str(ipaddress.IPv4Address(value))  # scapy gives bytes for a non-IPv4 protocol type


def ipv6_text(value):
    address = ipaddress.IPv6Address(value)
    # Python 3.11 writes IPv4-mapped addresses in hex; RFC 5952 keeps them dotted.
    if address.ipv4_mapped is not None:
        return "::ffff:" + str(address.ipv4_mapped)
    return str(address)


def expected_frame(captured):
    packet = Ether(captured)
    if bytes(packet) != captured:
        raise CheckerError("scapy does not rebuild the frame it dissected")
    total = len(captured)

    def offset(layer):
        return total - len(bytes(layer))

    # Ethernet and its 0x8100 tags: scapy also reads 0x88a8 as a tag (Dot1AD, a
    # subclass), so only exact Dot1Q layers straight after Ether count.
    outer = packet
    vlans = []
    while type(outer.payload) is Dot1Q:
        outer = outer.payload
        vlans.append(outer.vlan)
    network = outer.payload
    payload_offset = offset(network)
    eth = {"dst": mac_text(packet.dst), "src": mac_text(packet.src), "etherType": outer.type,
           "vlanIDs": vlans, "payloadOffset": payload_offset}
    frame = {"eth": eth, "truncatedByCapture": False, "transport": None}

    if isinstance(network, IP):
        ip = network
        frame["net"] = {"kind": "ipv4", "headerLength": ip.ihl * 4, "totalLength": ip.len, "identification": ip.id,
                        "dontFragment": bool(ip.flags.DF), "moreFragments": bool(ip.flags.MF),
                        "fragmentOffset": ip.frag, "ttl": ip.ttl, "proto": ip.proto,
                        "src": ipv4_text(ip.src), "dst": ipv4_text(ip.dst)}
        declared_end = payload_offset + ip.len
        upper = ip.payload
        transport = ("fragment", ip.proto) if ip.frag != 0 else ("by-class", ip.proto)
    elif isinstance(network, IPv6):
        ip6 = network
        layer, upper_protocol, last_fragment = ip6.payload, ip6.nh, None
        while isinstance(layer, tuple(EXT_HEADER_CLASSES.values())):
            if isinstance(layer, IPv6ExtHdrFragment):
                last_fragment = layer
            upper_protocol = layer.nh
            layer = layer.payload
        frame["net"] = {"kind": "ipv6", "trafficClass": ip6.tc, "flowLabel": ip6.fl, "payloadLength": ip6.plen,
                        "nextHeader": ip6.nh, "hopLimit": ip6.hlim, "src": ipv6_text(ip6.src),
                        "dst": ipv6_text(ip6.dst), "upperProtocol": upper_protocol,
                        "fragmentOffset": last_fragment.offset if last_fragment is not None else None,
                        "moreFragments": bool(last_fragment.m) if last_fragment is not None else False}
        declared_end = payload_offset + 40 + ip6.plen
        upper = layer
        non_first = last_fragment is not None and last_fragment.offset != 0
        transport = ("fragment" if non_first else "by-class", upper_protocol)
    elif isinstance(network, ARP):
        arp = network
        frame["net"] = {"kind": "arp", "hardwareType": arp.hwtype, "protocolType": arp.ptype, "opcode": arp.op,
                        "senderMAC": mac_text(arp.hwsrc), "senderIP": ipv4_text(arp.psrc),
                        "targetMAC": mac_text(arp.hwdst), "targetIP": ipv4_text(arp.pdst)}
        frame["payloadRange"] = [total, total]
        return frame
    else:
        frame["net"] = {"kind": "other", "etherType": outer.type}
        frame["payloadRange"] = [payload_offset, total]
        return frame

    frame["truncatedByCapture"] = declared_end > total
    datagram_end = min(total, declared_end)  # Ethernet padding is not part of it
    start = offset(upper)  # where the layer after the IP headers begins, as scapy split them
    kind, proto = transport
    if kind == "by-class" and isinstance(upper, TCP):
        frame["transport"] = {"kind": "tcp", "srcPort": upper.sport, "dstPort": upper.dport, "seq": upper.seq,
                              "ack": upper.ack, "headerLength": upper.dataofs * 4, "flags": int(upper.flags),
                              "window": upper.window}
        frame["payloadRange"] = [start + upper.dataofs * 4, datagram_end]
    elif kind == "by-class" and isinstance(upper, UDP):
        frame["transport"] = {"kind": "udp", "srcPort": upper.sport, "dstPort": upper.dport, "length": upper.len}
        frame["payloadRange"] = [start + 8, min(datagram_end, start + upper.len)]
    else:
        frame["transport"] = {"kind": "other" if kind == "by-class" else "fragment", "proto": proto}
        frame["payloadRange"] = [start, datagram_end]
    return frame


def expected_record(seconds, micros, captured, wirelen):
    return {"caplen": len(captured), "len": wirelen, "ts": Decimal(seconds) + Decimal(micros) / 1_000_000,
            "frame": expected_frame(captured)}


def expected_buffers(records):
    """Records packed in file order into capture buffers of a fixed capacity."""
    buffers, used = 0, BUFFER_CAPACITY
    for _, _, captured, _ in records:
        space = (RECORD_HEADER + len(captured) + 3) & ~3
        if used + space > BUFFER_CAPACITY:
            buffers, used = buffers + 1, 0
        used += space
    return buffers


# --------------------------------------------------------------------------
# Comparison
# --------------------------------------------------------------------------

def differences(path, ours, theirs):
    """(path, ours, theirs) for every leaf where the two JSON values differ."""
    if isinstance(theirs, dict) and isinstance(ours, dict):
        for key in sorted(set(ours) | set(theirs)):
            yield from differences(path + "." + key if path else key, ours.get(key, "<absent>"),
                                   theirs.get(key, "<absent>"))
    elif isinstance(theirs, list) and isinstance(ours, list) and len(ours) == len(theirs):
        for i, (a, b) in enumerate(zip(ours, theirs)):
            yield from differences("%s[%d]" % (path, i), a, b)
    elif path == "ts" and isinstance(ours, (Decimal, int)) and not isinstance(ours, bool):
        if abs(Decimal(ours) - theirs) >= Decimal("0.0000005"):
            yield path, ours, theirs
    elif type(ours) is not type(theirs) or ours != theirs:  # True must not pass for 1
        yield path, ours, theirs


def sorted_keys_object(pairs):
    keys = [key for key, _ in pairs]
    if keys != sorted(keys):
        raise ValueError("keys out of order: %s" % keys)
    return dict(pairs)


def parse_output(text):
    lines = [line for line in text.splitlines() if line.strip()]
    return [json.loads(line, parse_float=Decimal, object_pairs_hook=sorted_keys_object) for line in lines]


def hexdump(data):
    return "\n".join("  %04x  %s" % (i, data[i:i + 16].hex(" ")) for i in range(0, len(data), 16))


def main():
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("decoder")
    parser.add_argument("--frames", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep", metavar="PCAP", help="also save the generated capture here")
    args = parser.parse_args()

    records = generate_records(random.Random(args.seed), args.frames)
    with tempfile.TemporaryDirectory() as tmp:
        pcap = args.keep or os.path.join(tmp, "frames.pcap")
        write_pcap(pcap, records)
        run = subprocess.run([args.decoder, pcap], capture_output=True, text=True)
    if run.stderr.strip():
        print("decoder says: %s" % run.stderr.strip())
    try:
        output = parse_output(run.stdout)
    except ValueError as error:
        print("decoder output is not sorted JSON lines: %s" % error)
        return 1

    mismatches = []  # (frame index or "summary", field, ours, scapy's)
    if run.returncode != 0:
        mismatches.append(("-", "exit status", run.returncode, 0))
    summary = output[-1] if output and "summary" in output[-1] else None
    frame_lines = output[:-1] if summary is not None else output
    if len(frame_lines) != len(records):
        mismatches.append(("-", "record count", len(frame_lines), len(records)))

    full_ear = False
    for index, (line, record) in enumerate(zip(frame_lines, records)):
        expected = expected_record(*record)
        # No own addresses are configured, so any unicast destination is a third party's.
        if int(expected["frame"]["eth"]["dst"][:2], 16) & 1 == 0:
            full_ear = True
        for field, ours, theirs in differences("", line, expected):
            mismatches.append((index, field, ours, theirs))

    expected_summary = {"buffers": expected_buffers(records), "frames": len(records), "fullEar": full_ear,
                        "malformedBuffers": 0, "undecodableFrames": 0}
    if summary is None:
        mismatches.append(("summary", "summary", "<absent>", expected_summary))
    else:
        for field, ours, theirs in differences("summary", summary["summary"], expected_summary):
            mismatches.append(("summary", field, ours, theirs))

    if not mismatches:
        print("ok: %d frames, %d buffers, all fields agree with scapy" % (len(records), expected_summary["buffers"]))
        return 0
    print("%d mismatches (showing up to %d):" % (len(mismatches), MAX_MISMATCHES_SHOWN))
    for index, field, ours, theirs in mismatches[:MAX_MISMATCHES_SHOWN]:
        where = "frame %d" % index if isinstance(index, int) else index
        print("  %s  %s: ours=%s scapy=%s" % (where, field, ours, theirs))
    first = next((m[0] for m in mismatches if isinstance(m[0], int)), None)
    if first is not None:
        print("frame %d (len %d):\n%s" % (first, records[first][3], hexdump(records[first][2])))
    return 1


if __name__ == "__main__":
    sys.exit(main())

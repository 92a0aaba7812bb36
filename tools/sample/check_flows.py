#!/usr/bin/python3
"""Cross-checks vek-ear-decode --flows against a flow-table model fed by scapy.

Usage: check_flows.py DECODER_BINARY [--frames N] [--seed S] [--keep PCAP]

Generates a seeded capture of interleaved conversations (TCP handshakes, data and
teardowns in both directions, UDP exchanges, ICMP, IPv4 and IPv6 fragments, IPv6
extension headers, VLAN tags) mixed with ARP, other EtherTypes, one-off random
frames and a few deliberately malformed frames. Timestamps often tie and now and
then run backwards. The decoder runs with several table sizes and idle limits,
and every flow line and summary is compared with a Python model of the table
whose packets come from scapy's reading of the same frames.

Exits 0 when every run agrees; otherwise prints the first 20 differences and exits 1.
"""

import argparse
import ipaddress
import os
import random
import subprocess
import sys
import tempfile
from decimal import Decimal

from scapy.layers.inet import ICMP, IP, TCP, UDP, fragment
from scapy.layers.inet6 import ICMPv6EchoReply, ICMPv6EchoRequest, IPv6, IPv6ExtHdrFragment
from scapy.layers.l2 import ARP, Dot1Q, Ether
from scapy.packet import Packet, Raw

# Importing check_decode also installs its scapy adjustments (no application
# dissectors, IPv6 fragment chains walked the way the decoder walks them).
from check_decode import (
    EXT_DEST_OPTS,
    EXT_HEADER_CLASSES,
    EXT_HOP_BY_HOP,
    EXT_ROUTING,
    MAX_MISMATCHES_SHOWN,
    MIN_FRAME,
    OTHER_ETHERTYPES,
    OTHER_PROTOCOLS,
    SNAPLEN,
    CheckerError,
    ipv6_text,
    parse_output,
    random_arp,
    random_bytes,
    random_ext_header,
    random_frame,
    random_ipv6,
    random_mac,
    random_payload_size,
    write_pcap,
)

MICROS = 1_000_000
START_SECONDS = 1_700_000_000

# Small fixed pools make conversations meet the same flow keys again, and their
# members are picked so that text order and numeric order disagree (x.9 before
# x.10), and so that an IPv4-mapped IPv6 address shares digits with an IPv4 one.
IPV4_HOSTS = ["10.0.0.2", "10.0.0.9", "10.0.0.10", "10.0.0.100", "10.0.1.1", "9.255.255.255", "100.64.0.1",
              "172.16.5.4", "192.168.1.20", "192.168.1.3", "0.0.0.0", "255.255.255.255", "224.0.0.251"]
IPV6_HOSTS = ["::", "::1", "::ffff:10.0.0.9", "::a00:9", "64:ff9b::a00:9", "2001:db8::9", "2001:db8::10",
              "2001:db8::a", "fe80::1", "ff02::fb"]
SERVER_PORTS = [0, 7, 22, 53, 80, 123, 161, 443, 502, 3389, 8080, 44818, 47808]
REUSED_CLIENT_PORTS = [0, 1024, 5353, 40000, 49152, 65535]
# Extension headers that may sit anywhere in a chain; fragment headers are placed
# on purpose where a datagram is fragmented.
PLAIN_EXT_HEADERS = [EXT_HOP_BY_HOP, EXT_ROUTING, EXT_DEST_OPTS]
MAX_EXT_HEADERS = 8
MAX_VLAN_TAGS = 4


# --------------------------------------------------------------------------
# Traffic generation
# --------------------------------------------------------------------------

class Path:
    """Two endpoints of one family and the link between them."""

    def __init__(self, rng, hosts):
        self.rng = rng
        self.ipv6 = rng.random() < 0.4
        pool = hosts[6] if self.ipv6 else hosts[4]
        self.client, self.server = rng.choice(pool), rng.choice(pool)
        self.client_port = rng.choice(REUSED_CLIENT_PORTS) if rng.random() < 0.3 else rng.randint(1024, 65535)
        self.server_port = rng.choice(SERVER_PORTS)
        self.macs = (random_mac(rng), random_mac(rng))
        self.tags = [rng.getrandbits(12) for _ in range(rng.choices(range(MAX_VLAN_TAGS + 1),
                                                                    weights=[60, 20, 10, 5, 5])[0])]
        self.ext_headers = rng.random() < 0.3  # some hosts insert options on every datagram

    def ends(self, reply):
        return (self.server, self.client) if reply else (self.client, self.server)

    def ports(self, reply):
        return (self.server_port, self.client_port) if reply else (self.client_port, self.server_port)

    def ip(self, reply, proto):
        """The network header(s) for one datagram, ready for its upper layer."""
        src, dst = self.ends(reply)
        if not self.ipv6:
            return IP(src=src, dst=dst, id=self.rng.getrandbits(16), flags="DF" if self.rng.random() < 0.5 else 0,
                      proto=proto)
        chain = []
        if self.ext_headers:
            chain = [self.rng.choice(PLAIN_EXT_HEADERS) for _ in range(self.rng.randint(1, 3))]
        return ipv6_chain(self.rng, src, dst, chain, proto)

    def frame(self, reply, network):
        macs = self.macs[::-1] if reply else self.macs
        frame = Ether(src=macs[0], dst=macs[1])
        for vlan in self.tags:
            frame = frame / Dot1Q(vlan=vlan)
        return frame / network


def ipv6_chain(rng, src, dst, chain, proto):
    packet = IPv6(src=src, dst=dst, hlim=64, nh=(chain + [proto])[0])
    for kind, following in zip(chain, chain[1:] + [proto]):
        packet = packet / random_ext_header(rng, kind, following)
    return packet


def payload(rng, size=None):
    return Raw(random_bytes(rng, random_payload_size(rng) if size is None else size))


def tcp_conversation(rng, path):
    def segment(reply, flags, size=0):
        sport, dport = path.ports(reply)
        tcp = TCP(sport=sport, dport=dport, flags=flags, seq=rng.getrandbits(32),
                  ack=rng.getrandbits(32) if "A" in str(flags) else 0, window=rng.getrandbits(16))
        return path.frame(reply, path.ip(reply, 6) / tcp / (payload(rng, size) if size else b""))

    if rng.random() < 0.85:  # otherwise the capture joins mid-stream
        syn = rng.choice(["S", "S", "S", "SEC"])
        for _ in range(rng.choice([1, 1, 1, 2, 3])):  # retransmitted SYNs
            yield segment(False, syn)
        outcome = rng.random()
        if outcome < 0.1:
            yield segment(True, "RA")  # port closed
            return
        if outcome < 0.15:
            return  # nobody answers
        yield segment(True, rng.choice(["SA", "SA", "SAE"]))
        yield segment(False, "A")
    for _ in range(rng.randint(0, 12)):
        reply = rng.random() < 0.5
        # Now and then a segment carries odd flags, SYN among them, without a handshake.
        flags = rng.getrandbits(9) if rng.random() < 0.05 else "PA"
        yield segment(reply, flags, random_payload_size(rng))
        if rng.random() < 0.5:
            yield segment(not reply, "A")
    end = rng.random()
    if end < 0.5:
        closer = rng.random() < 0.5
        yield segment(closer, "FA")
        yield segment(not closer, "FA")
        yield segment(closer, "A")
    elif end < 0.7:
        yield segment(rng.random() < 0.5, rng.choice(["R", "RA"]))


def udp_exchange(rng, path):
    for _ in range(rng.randint(1, 6)):
        for reply in (False, True):
            if reply and rng.random() < 0.15:
                break  # unanswered
            sport, dport = path.ports(reply)
            yield path.frame(reply, path.ip(reply, 17) / UDP(sport=sport, dport=dport) / payload(rng))


def icmp_exchange(rng, path):
    ident = rng.getrandbits(16)
    for seq in range(rng.randint(1, 5)):
        for reply in (False, True):
            if path.ipv6:
                message = (ICMPv6EchoReply if reply else ICMPv6EchoRequest)(id=ident, seq=seq,
                                                                           data=random_bytes(rng, 56))
                yield path.frame(reply, path.ip(reply, 58) / message)
            elif rng.random() < 0.1:
                yield path.frame(reply, path.ip(reply, 1) / ICMP(type=3, code=3) / payload(rng, 28))
            else:
                yield path.frame(reply, path.ip(reply, 1) / ICMP(type=0 if reply else 8, id=ident, seq=seq)
                                 / payload(rng, 56))


def fragmented_datagrams(rng, path):
    """Datagrams too large for one frame; only their first fragment names ports."""
    for reply in [False] + ([True] if rng.random() < 0.5 else []):
        sport, dport = path.ports(reply)
        proto = rng.choice([17, 17, 6, 1])
        if proto == 17:
            upper = UDP(sport=sport, dport=dport) / payload(rng, rng.randint(1500, 5000))
        elif proto == 6:
            upper = TCP(sport=sport, dport=dport, flags=rng.choice(["PA", "S"])) / payload(rng, rng.randint(1500, 5000))
        else:
            upper = ICMP(type=8) / payload(rng, rng.randint(1500, 5000))
        if path.ipv6:
            frames = ipv6_fragments(rng, path, reply, proto, upper)
        else:
            frames = [path.frame(reply, piece)
                      for piece in fragment(path.ip(reply, proto) / upper, fragsize=rng.choice([512, 1480]))]
        if rng.random() < 0.2:
            rng.shuffle(frames)  # reassembly order is not arrival order
        if rng.random() < 0.1:
            frames = frames[1:]  # the first fragment got lost
        yield from frames


def ipv6_fragments(rng, path, reply, proto, upper):
    src, dst = path.ends(reply)
    data = bytes(IPv6(src=src, dst=dst) / upper)[40:]  # with the checksum a receiver would see
    ident, size, frames = rng.getrandbits(32), rng.choice([512, 1232]), []
    for start in range(0, len(data), size):
        chain = [EXT_HOP_BY_HOP] if path.ext_headers else []
        header = IPv6ExtHdrFragment(nh=proto, offset=start // 8, m=int(start + size < len(data)), id=ident)
        network = ipv6_chain(rng, src, dst, chain, 44) / header / Raw(data[start:start + size])
        frames.append(path.frame(reply, network))
    return frames


def other_protocol(rng, path):
    proto = rng.choice([p for p in OTHER_PROTOCOLS if not (path.ipv6 and p in EXT_HEADER_CLASSES)])
    for _ in range(rng.randint(1, 4)):
        reply = rng.random() < 0.3
        yield path.frame(reply, path.ip(reply, proto) / payload(rng, rng.randint(0, 300)))


def not_ip(rng, path):
    """Frames that carry no flow, some of them with an IP datagram behind a foreign tag."""
    for _ in range(rng.randint(1, 3)):
        kind = rng.random()
        frame = Ether(src=path.macs[0], dst=path.macs[1])
        for vlan in path.tags:
            frame = frame / Dot1Q(vlan=vlan)
        if kind < 0.4:
            frame = frame / ARP(op=1, hwsrc=path.macs[0], psrc=rng.choice(IPV4_HOSTS), pdst=rng.choice(IPV4_HOSTS))
        elif kind < 0.55:
            frame.lastlayer().type = 0x0806
            frame = frame / random_arp(rng)
        elif kind < 0.75:
            frame.lastlayer().type = rng.choice([0x88A8, 0x9100])  # a service tag, then IPv4
            frame = frame / bytes(Dot1Q(vlan=rng.getrandbits(12), type=0x0800)
                                  / IP(src=rng.choice(IPV4_HOSTS), dst=rng.choice(IPV4_HOSTS))
                                  / UDP(sport=53, dport=53) / payload(rng, 40))
        else:
            frame.lastlayer().type = rng.choice([t for t in OTHER_ETHERTYPES if t not in (0x88A8, 0x9100)])
            frame = frame / random_bytes(rng, rng.randint(0, 200))
        yield frame


def one_off(rng, path):
    yield random_frame(rng)  # arbitrary well-formed frames with unrelated addresses


CONVERSATIONS = [(tcp_conversation, 35), (udp_exchange, 22), (icmp_exchange, 8), (fragmented_datagrams, 7),
                 (other_protocol, 5), (not_ip, 10), (one_off, 13)]


# Malformed frames: every one is derived from a well-formed IP frame of a live
# conversation, so a decoder that counted it anyway would change a flow.

def network_layers(frame):
    """The frame's outer layer before the network layer, the network layer, its
    extension headers (IPv6) and the layer after them."""
    outer = frame
    while type(outer.payload) is Dot1Q:
        outer = outer.payload
    network = outer.payload
    extensions, layer = [], network.payload
    if isinstance(network, IPv6):
        while isinstance(layer, tuple(EXT_HEADER_CLASSES.values())):
            extensions.append(layer)
            layer = layer.payload
    return outer, network, extensions, layer


def spoil(rng, frame):
    """(wire bytes, captured bytes) of a frame the decoder must refuse."""
    frame = frame.copy()
    outer, network, extensions, upper = network_layers(frame)
    wire = bytes(frame)

    def start(layer):
        return len(wire) - len(bytes(layer))

    def size(layer):  # the header alone
        return len(bytes(layer)) - len(bytes(layer.payload))

    cuts = [(0, 13)]  # the Ethernet header itself
    if outer is not frame:
        cuts.append((start(network) - 4, start(network) - 1))  # inside the last VLAN tag
    cuts.append((start(network), start(network) + size(network) - 1))
    cuts += [(start(h), start(h) + size(h) - 1) for h in extensions]
    if type(upper) in (TCP, UDP) and not any(isinstance(h, IPv6ExtHdrFragment) for h in extensions):
        fixed = 20 if type(upper) is TCP else 8  # TCP options left out: a cut there is not a case here
        cuts.append((start(upper), start(upper) + fixed - 1))

    edits = ["cut", "cut", "version"]
    if isinstance(network, IP):
        edits += ["ihl", "total-length"]
    else:
        edits += ["too-deep"]
    if type(upper) is TCP:
        edits.append("data-offset")
    if type(upper) is UDP:
        edits.append("udp-length")
    edit = rng.choice(edits)
    if edit == "cut":
        low, high = rng.choice(cuts)
        cut = rng.randint(max(low, 1), high)
        wire = pad(wire)
        return wire, wire[:cut]  # the wire length stays that of the whole frame
    if edit == "version":
        network.version = rng.choice([v for v in range(16) if v != network.version])
    elif edit == "ihl":
        network.ihl = rng.randint(0, 4)
    elif edit == "total-length":
        network.len = rng.randint(0, len(bytes(network)) - len(bytes(network.payload)) - 1)
    elif edit == "data-offset":
        upper.dataofs = rng.randint(0, 4)
    elif edit == "udp-length":
        upper.len = rng.randint(0, 7)
    else:
        chain = [rng.choice([EXT_ROUTING, EXT_DEST_OPTS]) for _ in range(rng.randint(MAX_EXT_HEADERS + 1, 12))]
        proto = network.nh if not extensions else extensions[-1].nh
        deep = ipv6_chain(rng, network.src, network.dst, chain, proto) / upper.copy()
        outer.remove_payload()
        outer.add_payload(deep)
    wire = pad(bytes(frame))
    return wire, wire[:SNAPLEN]


def pad(wire):
    return wire + bytes(max(0, MIN_FRAME - len(wire)))


class Clock:
    """Capture times in microseconds: many frames share a time stamp, and a few
    are stamped earlier than the frame before them."""

    def __init__(self, rng):
        self.rng = rng
        self.now = (START_SECONDS + rng.getrandbits(24)) * MICROS + rng.randrange(MICROS)

    def tick(self):
        roll = self.rng.random()
        if roll < 0.35:
            step = 0
        elif roll < 0.65:
            step = self.rng.randint(1, 2000)
        elif roll < 0.95:
            step = self.rng.randint(2000, 300_000)
        else:
            step = self.rng.randint(MICROS, 20 * MICROS)
        self.now += step
        if self.rng.random() < 0.04:
            return self.now - self.rng.randint(1, 5 * MICROS)
        return self.now


def generate_records(rng, count):
    """(seconds, microseconds, captured bytes, original length) per frame, and
    the indexes of the frames that were made malformed."""
    hosts = {4: IPV4_HOSTS + [str(ipaddress.IPv4Address(rng.getrandbits(32))) for _ in range(12)],
             6: IPV6_HOSTS + [random_ipv6(rng) for _ in range(10)]}
    clock = Clock(rng)
    records, malformed, active = [], set(), []

    def add(micros, wire, captured=None, bad=False):
        if bad:
            malformed.add(len(records))
        captured = wire[:SNAPLEN] if captured is None else captured
        records.append((micros // MICROS, micros % MICROS, captured, len(wire)))

    kinds, weights = zip(*CONVERSATIONS)
    tail = 5
    while len(records) < count - tail:
        if not active or (len(active) < 12 and rng.random() < 0.15):
            active.append(rng.choices(kinds, weights)[0](rng, Path(rng, hosts)))
        conversation = rng.choice(active)
        frame = next(conversation, None)
        if frame is None:
            active.remove(conversation)
            continue
        if isinstance(frame, Packet) and isinstance(network_layers(frame)[1], (IP, IPv6)) and rng.random() < 0.015:
            add(clock.tick(), *spoil(rng, frame), bad=True)
        else:
            add(clock.tick(), pad(bytes(frame)) if isinstance(frame, Packet) else frame)

    # The capture closes on the latest flow packet, then a new flow stamped
    # earlier than it, then frames that carry no flow stamped later still: the
    # idle limit is measured from the latest decoded frame, not from the latest
    # flow packet, nor from the newest flow left in the table (with one slot,
    # the earlier-stamped flow is all that is left), and a refused frame does
    # not count.
    last = clock.now + 1
    late = Path(rng, hosts)
    late.ipv6, late.client, late.server = False, "198.51.100.1", "198.51.100.2"
    for reply, micros in ((False, last), (True, last - 2_500_000)):
        datagram = late.ip(reply, 17) / UDP(sport=9, dport=9) / payload(rng, 20)
        add(micros, pad(bytes(late.frame(reply, datagram))))
    add(last + 10 * MICROS, pad(bytes(Ether(src=late.macs[0], dst="ff:ff:ff:ff:ff:ff")
                                      / ARP(psrc=late.client, pdst=late.server))))
    add(last + 20 * MICROS, *spoil(rng, late.frame(True, late.ip(True, 17) / UDP(sport=9, dport=9))), bad=True)
    add(last + 30 * MICROS, pad(bytes(Ether(src=late.macs[0], dst=late.macs[1]) / Dot1Q(vlan=1, type=0x88A8)
                                      / random_bytes(rng, 60))))
    return records, malformed


# --------------------------------------------------------------------------
# The model: flow packets from scapy's dissection, and the table they feed
# --------------------------------------------------------------------------

def flow_packet(captured):
    """(key, syn) for a frame that is a flow packet, None for one that is not."""
    frame = Ether(captured)
    if bytes(frame) != captured:
        raise CheckerError("scapy does not rebuild the frame it dissected")
    _, network, extensions, upper = network_layers(frame)
    if isinstance(network, IP):
        address, proto = ipaddress.IPv4Address, network.proto
        first = network.frag == 0
    elif isinstance(network, IPv6):
        address, proto = ipaddress.IPv6Address, (extensions[-1] if extensions else network).nh
        fragments = [h for h in extensions if isinstance(h, IPv6ExtHdrFragment)]
        first = not fragments or fragments[-1].offset == 0
    else:
        return None
    ports, syn = (0, 0), False
    if first and proto in (6, 17):
        if type(upper) is not (TCP if proto == 6 else UDP):
            raise CheckerError("no transport header where protocol %d promises one" % proto)
        ports = (upper.sport, upper.dport)
        syn = proto == 6 and upper.flags.S and not upper.flags.A
    return (address(network.src), address(network.dst), proto) + ports, bool(syn)


def key_order(key):
    src, dst, proto, sport, dport = key
    return (src.version, int(src), dst.version, int(dst), proto, sport, dport)


class Flow:
    def __init__(self, micros):
        self.packets, self.bytes, self.first, self.last, self.syn = 0, 0, micros, micros, False

    def add(self, micros, wirelen, syn):
        self.packets += 1
        self.bytes += wirelen
        self.first, self.last = min(self.first, micros), max(self.last, micros)
        self.syn = self.syn or syn


def expected_run(packets, now, capacity=None, idle=None):
    """The flow lines and summary for one option set; packets are
    (key, syn, micros, wire length) in file order, and now is the latest capture
    time of any frame the decoder took. Also returns how many victims were chosen
    by key order among flows last seen at the same time."""
    table, evictions, tie_breaks = {}, 0, 0
    for key, syn, micros, wirelen in packets:
        flow = table.get(key)
        if flow is None:
            if capacity is not None and len(table) >= max(capacity, 1):
                oldest = min(other.last for other in table.values())
                candidates = [k for k, other in table.items() if other.last == oldest]
                tie_breaks += len(candidates) > 1
                del table[min(candidates, key=key_order)]
                evictions += 1
            flow = table[key] = Flow(micros)
        flow.add(micros, wirelen, syn)
    expired = 0
    if idle is not None:
        stale = [key for key, flow in table.items() if now - flow.last > idle]
        for key in stale:
            del table[key]
        expired = len(stale)
    lines = [flow_line(key, table[key]) for key in sorted(table, key=lambda k: (table[k].last, key_order(k)))]
    return lines, {"evictions": evictions, "expired": expired, "flows": len(lines)}, tie_breaks


def address_text(address):
    return str(address) if address.version == 4 else ipv6_text(address)


def flow_line(key, flow):
    src, dst, proto, sport, dport = key
    return {"bytes": flow.bytes, "dstIP": address_text(dst), "dstPort": dport, "firstSeen": flow.first,
            "lastSeen": flow.last, "packets": flow.packets, "proto": proto, "srcIP": address_text(src),
            "srcPort": sport, "synSeen": flow.syn}


# --------------------------------------------------------------------------
# Comparison
# --------------------------------------------------------------------------

def micros_of(value):
    """A JSON time to the nearest microsecond, or None if it is not a number."""
    if isinstance(value, bool) or not isinstance(value, (int, Decimal)):
        return None
    # Times are written from a double and may carry a seventh, inexact digit.
    return int((Decimal(value) * MICROS).to_integral_value())


def line_key(line):
    return tuple(line.get(field) for field in ("srcIP", "dstIP", "proto", "srcPort", "dstPort"))


def key_text(key):
    src, dst, proto, sport, dport = key
    return "%s:%s > %s:%s proto %s" % ("[%s]" % src if ":" in str(src) else src, sport,
                                       "[%s]" % dst if ":" in str(dst) else dst, dport, proto)


def compare_run(output, lines, summary):
    """(flow key text, field, ours, expected) for every disagreement in one run."""
    ours_summary = output[-1].get("summary") if output and "summary" in output[-1] else None
    ours_lines = output[:-1] if ours_summary is not None else output
    ours = {}
    for line in ours_lines:
        key = line_key(line)
        if key in ours:
            yield key_text(key), "line", "repeated", "once"
        ours[key] = line
    for expected in lines:
        key = line_key(expected)
        line = ours.get(key)
        if line is None:
            yield key_text(key), "line", "<absent>", "present"
            continue
        for field in sorted(set(line) | set(expected)):
            mine, theirs = line.get(field, "<absent>"), expected.get(field, "<absent>")
            if field in ("firstSeen", "lastSeen"):
                if micros_of(mine) != theirs:
                    yield key_text(key), field, mine, Decimal(theirs) / MICROS
            elif type(mine) is not type(theirs) or mine != theirs:  # True must not pass for 1
                yield key_text(key), field, mine, theirs
    expected_keys = [line_key(line) for line in lines]
    for key in ours.keys() - set(expected_keys):
        yield key_text(key), "line", "present", "<absent>"
    # Order only means something between lines both sides have.
    common = set(ours) & set(expected_keys)
    ours_order = [line_key(line) for line in ours_lines if line_key(line) in common]
    theirs_order = [key for key in expected_keys if key in common]
    for position, (mine, theirs) in enumerate(zip(ours_order, theirs_order)):
        if mine != theirs:
            yield "-", "line %d of %d" % (position + 1, len(common)), key_text(mine), key_text(theirs)
            break
    if ours_summary is None:
        yield "summary", "summary", "<absent>", summary
        return
    for field in sorted(set(ours_summary) | set(summary)):
        mine, theirs = ours_summary.get(field, "<absent>"), summary.get(field, "<absent>")
        if type(mine) is not type(theirs) or mine != theirs:
            yield "summary", field, mine, theirs


def idle_text(micros):
    return "%d.%06d" % divmod(micros, MICROS)


def option_sets(packets, now):
    """(decoder options, table size, idle limit in microseconds) for every run."""
    lines, _, _ = expected_run(packets, now)
    ages = sorted(now - line["lastSeen"] for line in lines)
    # An idle limit equal to some flow's exact age: that flow must stay.
    exact = ages[len(ages) // 2]
    runs = [([], None, None)]  # the default table holds far more flows than any capture made here
    runs += [(["--max-flows", str(k)], k, None) for k in (1, 2, 7, 50, 0, -1)]
    runs += [(["--idle", idle_text(s)], None, s) for s in (0, exact, 60 * MICROS)]
    runs += [(["--max-flows", "1", "--idle", "0"], 1, 0),
             (["--max-flows", "50", "--idle", idle_text(exact)], 50, exact)]
    return runs


def main():
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("decoder")
    parser.add_argument("--frames", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep", metavar="PCAP", help="also save the generated capture here")
    args = parser.parse_args()

    records, malformed = generate_records(random.Random(args.seed), args.frames)
    packets = []  # (key, syn, micros, wire length) of every flow packet, in file order
    # Idle time counts to the end of the capture as the decoder saw it: the latest
    # frame it decoded, flow packet or not.
    now = max(seconds * MICROS + micros for index, (seconds, micros, _, _) in enumerate(records)
              if index not in malformed)
    for index, (seconds, micros, captured, wirelen) in enumerate(records):
        if index in malformed:
            continue
        observed = flow_packet(captured)
        if observed is not None:
            packets.append(observed + (seconds * MICROS + micros, wirelen))

    mismatches = []  # (option set, flow key, field, ours, expected)
    tie_breaks = {}
    with tempfile.TemporaryDirectory() as tmp:
        pcap = args.keep or os.path.join(tmp, "frames.pcap")
        write_pcap(pcap, records)
        for options, capacity, idle in option_sets(packets, now):
            label = " ".join(["--flows"] + options)
            lines, summary, tie_breaks[label] = expected_run(packets, now, capacity, idle)
            run = subprocess.run([args.decoder, pcap, "--flows"] + options, capture_output=True, text=True)
            if run.returncode != 0 or run.stderr.strip():
                mismatches.append((label, "-", "exit status", "%d %s" % (run.returncode, run.stderr.strip()), 0))
            try:
                output = parse_output(run.stdout)
            except ValueError as error:
                mismatches.append((label, "-", "output", "not sorted JSON lines: %s" % error, "JSON lines"))
                continue
            mismatches += [(label,) + difference for difference in compare_run(output, lines, summary)]

    if not mismatches:
        print("ok: %d frames (%d malformed), %d flow packets, %d option sets agree with the model" %
              (len(records), len(malformed), len(packets), len(tie_breaks)))
        print("victims picked by key order among flows last seen at the same time: %s" %
              ", ".join("%d [%s]" % (n, label) for label, n in tie_breaks.items() if n))
        return 0
    print("%d mismatches (showing up to %d), seed %d:" % (len(mismatches), MAX_MISMATCHES_SHOWN, args.seed))
    for label, key, field, ours, expected in mismatches[:MAX_MISMATCHES_SHOWN]:
        print("  [%s]  %s  %s: ours=%s expected=%s" % (label, key, field, ours, expected))
    print("(--keep PCAP saves the capture for a closer look)")
    return 1


if __name__ == "__main__":
    sys.exit(main())

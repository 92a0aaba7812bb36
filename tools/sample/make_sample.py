#!/usr/bin/python3
"""Writes a small, fixed capture of an industrial network for demos and fuzzing.

Usage: make_sample.py OUT_DIR

OUT_DIR/sample.pcap    the frames as a classic pcap (Ethernet, snaplen 1024)
OUT_DIR/sample.bpf     the same records as one capture buffer in our record layout
OUT_DIR/corpus/        fuzz seeds: rec-NNN.bin (one record per buffer) and all.bin

Everything is derived from a fixed seed and a fixed start time, so every run
writes byte-identical files and the seeds can be checked in or regenerated.
"""

import os
import random
import struct
import sys

from scapy.layers.inet import ICMP, IP, TCP, UDP
from scapy.layers.inet6 import (
    ICMPv6ND_NA,
    ICMPv6ND_NS,
    ICMPv6NDOptDstLLAddr,
    ICMPv6NDOptSrcLLAddr,
    IPv6,
    IPv6ExtHdrDestOpt,
    IPv6ExtHdrFragment,
    IPv6ExtHdrHopByHop,
    PadN,
)
from scapy.layers.dns import DNS, DNSQR, DNSRR
from scapy.layers.l2 import ARP, Dot1Q, Ether

SEED = 20240501
START_SECONDS = 1714564800  # 2024-05-01T12:00:00Z
SNAPLEN = 1024  # what our capture filter keeps of each frame
LINKTYPE_ETHERNET = 1
MIN_FRAME = 60  # shortest frame on the wire, without the FCS
BUFFER_LIMIT = 262144  # largest capture buffer a fuzz seed may be

BROADCAST = "ff:ff:ff:ff:ff:ff"

# The monitoring machine itself: its own frames are not padded by any switch.
HOST = ("192.168.10.5", "3c:22:fb:12:34:56")
GATEWAY = ("192.168.10.1", "00:1a:a1:3f:10:01")
HMI = ("192.168.10.10", "00:a0:45:6e:21:0a")
PLC_ENIP = ("192.168.10.21", "00:1d:9c:c8:4e:15")
PLC_PROFINET = ("192.168.10.22", "00:0e:8c:9a:3b:02")
PLC_MODBUS = ("192.168.10.23", "00:80:f4:1c:77:a3")
IO_ADAPTER = ("192.168.10.31", "00:1d:9c:0a:77:31")
BACNET_CONTROLLER = ("192.168.10.40", "00:50:db:02:11:40")
WORKSTATION = ("192.168.10.50", "00:14:22:5b:90:3e")

WORKSTATION_V6 = "2001:db8:10::50"
WORKSTATION_LINK_LOCAL = "fe80::214:22ff:fe5b:903e"
PLC_ENIP_V6 = "2001:db8:10::21"
GATEWAY_V6 = "2001:db8:10::1"


class Capture:
    """Collects frames with timestamps that advance by tens of microseconds
    (replies) to tens of milliseconds (between exchanges), the way a quiet
    control network looks."""

    def __init__(self, rng):
        self.rng = rng
        self.clock_us = START_SECONDS * 1_000_000
        self.records = []  # (seconds, microseconds, frame bytes as on the wire)

    def add(self, frame, gap_us=None, pad=True):
        frame = bytes(frame)
        # Frames forwarded by a switch arrive padded to the minimum; the host's own
        # outgoing frames are captured before the NIC pads them.
        if pad and len(frame) < MIN_FRAME and frame[6:12] != mac_bytes(HOST[1]):
            frame += bytes(MIN_FRAME - len(frame))
        if not self.records:
            gap_us = 0  # the capture opens on the start time exactly
        elif gap_us is None:
            gap_us = self.rng.randint(150, 40_000)
        self.clock_us += gap_us
        seconds, micros = divmod(self.clock_us, 1_000_000)
        self.records.append((seconds, micros, frame))

    def reply_gap(self):
        return self.rng.randint(90, 1_500)


def mac_bytes(text):
    return bytes(int(octet, 16) for octet in text.split(":"))


def eth(src, dst, **kwargs):
    return Ether(src=src[1], dst=dst if isinstance(dst, str) else dst[1], **kwargs)


# What a Windows engineering workstation or HMI offers in its SYN.
WINDOWS_SYN_OPTIONS = [("MSS", 1460), ("NOP", None), ("WScale", 8), ("NOP", None), ("NOP", None), ("SAckOK", b"")]


class TCPSession:
    """Tracks sequence numbers for one client/server conversation so the
    segments in the sample look like a real exchange."""

    def __init__(self, capture, client, server, sport, dport, rng, v6=None):
        self.capture = capture
        self.client, self.server = client, server
        self.sport, self.dport = sport, dport
        self.seq = {client: rng.getrandbits(32), server: rng.getrandbits(32)}
        self.v6 = v6  # (client address, server address) for an IPv6 session
        self.ip_id = {client: rng.randint(1, 0xFFFF), server: rng.randint(1, 0xFFFF)}

    def _peer(self, side):
        return self.server if side == self.client else self.client

    def segment(self, side, flags, data=b"", ext=None, options=None, gap_us=None):
        peer = self._peer(side)
        sport, dport = (self.sport, self.dport) if side == self.client else (self.dport, self.sport)
        ack = self.seq[peer] if "A" in flags else 0
        tcp = TCP(sport=sport, dport=dport, flags=flags, seq=self.seq[side], ack=ack,
                  window=64240 if side == self.client else 8192, options=options or [])
        if self.v6:
            src6, dst6 = self.v6 if side == self.client else reversed(self.v6)
            net = IPv6(src=src6, dst=dst6, hlim=64)
            if ext is not None:
                net = net / ext
        else:
            self.ip_id[side] = (self.ip_id[side] + 1) & 0xFFFF
            net = IP(src=side[0], dst=peer[0], id=self.ip_id[side], flags="DF", ttl=64 if side == self.client else 128)
        advance = len(data) + (1 if "S" in flags or "F" in flags else 0)
        self.seq[side] = (self.seq[side] + advance) & 0xFFFFFFFF
        gap = gap_us if gap_us is not None else self.capture.reply_gap()
        self.capture.add(eth(side, peer) / net / tcp / data, gap_us=gap)

    def handshake(self, first_gap=None):
        self.segment(self.client, "S", options=WINDOWS_SYN_OPTIONS, gap_us=first_gap)
        self.segment(self.server, "SA", options=[("MSS", 1460)])
        self.segment(self.client, "A")


def arp_exchange(capture, asker, target):
    capture.add(eth(asker, BROADCAST, type=0x0806) /
                ARP(op=1, hwsrc=asker[1], psrc=asker[0], hwdst="00:00:00:00:00:00", pdst=target[0]))
    capture.add(eth(target, asker, type=0x0806) /
                ARP(op=2, hwsrc=target[1], psrc=target[0], hwdst=asker[1], pdst=asker[0]),
                gap_us=capture.reply_gap())


def modbus_read_holding(tid, unit, start, count):
    return struct.pack(">HHHBBHH", tid, 0, 6, unit, 3, start, count)


def modbus_read_response(tid, unit, registers):
    body = struct.pack(">BB", 3, 2 * len(registers)) + b"".join(struct.pack(">H", r) for r in registers)
    return struct.pack(">HHHB", tid, 0, len(body) + 1, unit) + body


def enip(command, session, data=b"", context=b"\0" * 8):
    return struct.pack("<HHII", command, len(data), session, 0) + context + b"\0\0\0\0" + data


def enip_io(connection_id, sequence, data):
    # Two common-packet-format items: a sequenced address and the connected data.
    return (struct.pack("<HHHII", 2, 0x8002, 8, connection_id, sequence) +
            struct.pack("<HHH", 0x00B1, len(data) + 2, sequence & 0xFFFF) + data)


def lldp_frame(device, port_name, system_name):
    def tlv(kind, value):
        return struct.pack(">H", kind << 9 | len(value)) + value
    body = (tlv(1, b"\x04" + mac_bytes(device[1])) + tlv(2, b"\x07" + port_name) + tlv(3, struct.pack(">H", 20)) +
            tlv(5, system_name) + tlv(0, b""))
    return eth(device, "01:80:c2:00:00:0e", type=0x88CC) / body


def profinet_identify_all(xid):
    return struct.pack(">HBBIHH", 0xFEFE, 5, 0, xid, 1, 4) + struct.pack(">BBH", 0xFF, 0xFF, 0)


def profinet_identify_response(xid, station_name):
    name_block = struct.pack(">BBHH", 2, 2, len(station_name) + 2, 0) + station_name
    if len(name_block) % 2:
        name_block += b"\0"
    return struct.pack(">HBBIHH", 0xFEFF, 5, 1, xid, 0, len(name_block)) + name_block


def build_capture():
    rng = random.Random(SEED)
    cap = Capture(rng)

    # HMI polls the Modbus PLC.
    arp_exchange(cap, HMI, PLC_MODBUS)
    modbus = TCPSession(cap, HMI, PLC_MODBUS, 50122, 502, rng)
    modbus.handshake()
    for tid in (1, 2):
        modbus.segment(HMI, "PA", modbus_read_holding(tid, 1, 0, 10), gap_us=rng.randint(200, 900))
        modbus.segment(PLC_MODBUS, "PA", modbus_read_response(tid, 1, [rng.randint(0, 4000) for _ in range(10)]))
        # A bare ACK is 54 bytes and reaches us padded to 60.
        modbus.segment(HMI, "A")

    # The host looks up a name for itself; its own frames stay unpadded.
    cap.add(eth(HOST, BROADCAST, type=0x0806) /
            ARP(op=1, hwsrc=HOST[1], psrc=HOST[0], hwdst="00:00:00:00:00:00", pdst=GATEWAY[0]))
    cap.add(eth(GATEWAY, HOST, type=0x0806) /
            ARP(op=2, hwsrc=GATEWAY[1], psrc=GATEWAY[0], hwdst=HOST[1], pdst=HOST[0]), gap_us=cap.reply_gap())
    cap.add(eth(HOST, GATEWAY) / IP(src=HOST[0], dst=GATEWAY[0], id=0x4a11, ttl=64) /
            UDP(sport=41234, dport=53) /
            DNS(id=0x1c2d, rd=1, qd=DNSQR(qname="21.10.168.192.in-addr.arpa", qtype="PTR")))
    cap.add(eth(GATEWAY, HOST) / IP(src=GATEWAY[0], dst=HOST[0], id=0x0e01, ttl=255) /
            UDP(sport=53, dport=41234) /
            DNS(id=0x1c2d, qr=1, rd=1, ra=1, qd=DNSQR(qname="21.10.168.192.in-addr.arpa", qtype="PTR"),
                an=DNSRR(rrname="21.10.168.192.in-addr.arpa", type="PTR", ttl=3600, rdata="plc-line1.plant.local")),
            gap_us=cap.reply_gap())

    # The engineering workstation finds and talks to the EtherNet/IP controller.
    arp_exchange(cap, WORKSTATION, PLC_ENIP)
    cap.add(eth(WORKSTATION, BROADCAST) / IP(src=WORKSTATION[0], dst="192.168.10.255", id=0x2201, ttl=64) /
            UDP(sport=44818, dport=44818) / enip(0x0063, 0))
    identity = struct.pack("<HH", 1, 60) + struct.pack("<HHI", 1, 0x0C, 0) + bytes(52)
    cap.add(eth(PLC_ENIP, WORKSTATION) / IP(src=PLC_ENIP[0], dst=WORKSTATION[0], id=0x0301, ttl=64) /
            UDP(sport=44818, dport=44818) / enip(0x0063, 0, identity), gap_us=cap.reply_gap())
    session = TCPSession(cap, WORKSTATION, PLC_ENIP, 51000, 44818, rng)
    session.handshake()
    session.segment(WORKSTATION, "PA", enip(0x0065, 0, b"\x01\x00\x00\x00"))
    handle = 0x1F2E3D4C
    session.segment(PLC_ENIP, "PA", enip(0x0065, handle, b"\x01\x00\x00\x00"))
    forward_open = b"\0\0\0\0\x0a\x00\x02\x00\x00\x00\x00\x00\xb2\x00\x20\x00\x54\x02\x20\x06\x24\x01" + bytes(28)
    session.segment(WORKSTATION, "PA", enip(0x006F, handle, forward_open))
    forward_open_reply = b"\0\0\0\0\x0a\x00\x02\x00\x00\x00\x00\x00\xb2\x00\x1e\x00\xd4\x00\x00\x00" + bytes(28)
    session.segment(PLC_ENIP, "PA", enip(0x006F, handle, forward_open_reply))
    session.segment(WORKSTATION, "A")
    # A program download: a full 1500-byte frame, of which we keep 1024 bytes.
    session.segment(WORKSTATION, "A", enip(0x006F, handle, bytes(rng.getrandbits(8) for _ in range(1446 - 24))))
    session.segment(PLC_ENIP, "A")

    # Cyclic I/O between the controller and its I/O adapter; the adapter produces
    # to a multicast group.
    for sequence in range(1, 6):
        cap.add(eth(PLC_ENIP, IO_ADAPTER) / IP(src=PLC_ENIP[0], dst=IO_ADAPTER[0], id=0x1000 + sequence, ttl=64) /
                UDP(sport=2222, dport=2222) / enip_io(0x0A0B0C01, sequence, bytes([0x01, 0x00, sequence, 0x00])),
                gap_us=rng.randint(9_800, 10_200))
        cap.add(eth(IO_ADAPTER, "01:00:5e:40:01:20") /
                IP(src=IO_ADAPTER[0], dst="239.192.1.32", id=0x2000 + sequence, ttl=1) /
                UDP(sport=2222, dport=2222) /
                enip_io(0x0A0B0C02, sequence, bytes([sequence, 0x3F, 0x00, 0x00, 0x12, 0x34])),
                gap_us=rng.randint(100, 400))

    # BACnet discovery from the HMI and one controller answering.
    cap.add(eth(HMI, BROADCAST) / IP(src=HMI[0], dst="192.168.10.255", id=0x5101, ttl=64) /
            UDP(sport=47808, dport=47808) / bytes.fromhex("810b000c0120ffff00ff1008"))
    cap.add(eth(BACNET_CONTROLLER, BROADCAST) / IP(src=BACNET_CONTROLLER[0], dst="192.168.10.255", id=0x0042, ttl=64) /
            UDP(sport=47808, dport=47808) / bytes.fromhex("810b00190120ffff00ff1000c4020003e82201e0910321a0"),
            gap_us=cap.reply_gap())

    # Name lookups from the workstation, over IPv4 and IPv6.
    cap.add(eth(WORKSTATION, GATEWAY) / IP(src=WORKSTATION[0], dst=GATEWAY[0], id=0x2202, ttl=64) /
            UDP(sport=53001, dport=53) / DNS(id=0x7a01, rd=1, qd=DNSQR(qname="historian.plant.local")))
    cap.add(eth(GATEWAY, WORKSTATION) / IP(src=GATEWAY[0], dst=WORKSTATION[0], id=0x0e02, ttl=255) /
            UDP(sport=53, dport=53001) /
            DNS(id=0x7a01, qr=1, rd=1, ra=1, qd=DNSQR(qname="historian.plant.local"),
                an=DNSRR(rrname="historian.plant.local", type="A", ttl=600, rdata="192.168.10.60")),
            gap_us=cap.reply_gap())
    cap.add(eth(WORKSTATION, "33:33:ff:00:00:01") / IPv6(src=WORKSTATION_LINK_LOCAL, dst="ff02::1:ff00:1", hlim=255) /
            ICMPv6ND_NS(tgt=GATEWAY_V6) / ICMPv6NDOptSrcLLAddr(lladdr=WORKSTATION[1]))
    cap.add(eth(GATEWAY, WORKSTATION) / IPv6(src=GATEWAY_V6, dst=WORKSTATION_LINK_LOCAL, hlim=255) /
            ICMPv6ND_NA(tgt=GATEWAY_V6, R=1, S=1, O=1) / ICMPv6NDOptDstLLAddr(lladdr=GATEWAY[1]),
            gap_us=cap.reply_gap())
    cap.add(eth(WORKSTATION, GATEWAY) / IPv6(src=WORKSTATION_V6, dst=GATEWAY_V6, hlim=64) /
            UDP(sport=53002, dport=53) / DNS(id=0x7a02, rd=1, qd=DNSQR(qname="historian.plant.local", qtype="AAAA")))
    cap.add(eth(GATEWAY, WORKSTATION) / IPv6(src=GATEWAY_V6, dst=WORKSTATION_V6, hlim=64) /
            UDP(sport=53, dport=53002) /
            DNS(id=0x7a02, qr=1, rd=1, ra=1, qd=DNSQR(qname="historian.plant.local", qtype="AAAA"),
                an=DNSRR(rrname="historian.plant.local", type="AAAA", ttl=600, rdata="2001:db8:10::60")),
            gap_us=cap.reply_gap())

    # Remote-access attempts that the devices refuse.
    ssh = TCPSession(cap, WORKSTATION, PLC_PROFINET, 51544, 22, rng)
    ssh.segment(WORKSTATION, "S", options=[("MSS", 1460), ("NOP", None), ("WScale", 8), ("SAckOK", b"")])
    ssh.segment(PLC_PROFINET, "RA")
    rdp = TCPSession(cap, WORKSTATION, HMI, 51545, 3389, rng)
    rdp.segment(WORKSTATION, "S", options=[("MSS", 1460), ("NOP", None), ("WScale", 8), ("SAckOK", b"")])
    rdp.segment(HMI, "SA", options=[("MSS", 1460)])
    rdp.segment(WORKSTATION, "R")

    # PROFINET discovery and the controller's LLDP announcement.
    xid = rng.getrandbits(32)
    cap.add(eth(WORKSTATION, "01:0e:cf:00:00:00", type=0x8892) / profinet_identify_all(xid))
    cap.add(eth(PLC_PROFINET, WORKSTATION, type=0x8892) / profinet_identify_response(xid, b"plc-line2"),
            gap_us=cap.reply_gap())
    cap.add(lldp_frame(PLC_PROFINET, b"port-001", b"plc-line2"))

    # The PROFINET PLC's S7 traffic rides VLAN 10; a frame from the provider
    # uplink still carries its outer tag too.
    s7_read = bytes.fromhex("0300001f02f080320100000a00000e00000401120a10020001000084000000")
    cap.add(eth(HMI, PLC_PROFINET, type=0x8100) / Dot1Q(prio=5, vlan=10, type=0x0800) /
            IP(src=HMI[0], dst=PLC_PROFINET[0], id=0x6001, flags="DF", ttl=64) /
            TCP(sport=49731, dport=102, flags="PA", seq=0x11223344, ack=0x55667788, window=8192) / s7_read)
    cap.add(eth(WORKSTATION, PLC_PROFINET, type=0x8100) / Dot1Q(vlan=100, type=0x8100) / Dot1Q(vlan=10, type=0x0800) /
            IP(src=WORKSTATION[0], dst=PLC_PROFINET[0], id=0x2203, ttl=64) /
            ICMP(type=8, id=0x0001, seq=7) / b"abcdefghijklmnopqrstuvwabcdefghi")

    # An IPv6 session to the EtherNet/IP controller whose first segment carries
    # hop-by-hop and destination options, and a later one an atomic fragment header.
    v6 = TCPSession(cap, WORKSTATION, PLC_ENIP, 51002, 44818, rng, v6=(WORKSTATION_V6, PLC_ENIP_V6))
    v6.segment(WORKSTATION, "S", ext=IPv6ExtHdrHopByHop(options=[PadN(optdata=b"\0" * 4)]) /
               IPv6ExtHdrDestOpt(options=[PadN(optdata=b"\0" * 4)]),
               options=[("MSS", 1440), ("NOP", None), ("WScale", 8), ("NOP", None), ("NOP", None), ("SAckOK", b"")])
    v6.segment(PLC_ENIP, "SA", options=[("MSS", 1440)])
    v6.segment(WORKSTATION, "A")
    v6.segment(WORKSTATION, "PA", enip(0x0065, 0, b"\x01\x00\x00\x00"),
               ext=IPv6ExtHdrFragment(offset=0, m=0, id=0x5EED0001))
    v6.segment(PLC_ENIP, "PA", enip(0x0065, 0x2A2B2C2D, b"\x01\x00\x00\x00"))

    # A 1100-byte UDP datagram split for a 576-byte path: the first fragment holds
    # the UDP header, the second is bare data at offset 69 (552 bytes).
    syslog = bytes(rng.getrandbits(8) for _ in range(1092))
    datagram = bytes(IP(src=PLC_ENIP[0], dst=WORKSTATION[0]) / UDP(sport=514, dport=514) / syslog)[20:]
    first, rest = datagram[:552], datagram[552:]
    fragment = dict(src=PLC_ENIP[0], dst=WORKSTATION[0], id=0x7001, ttl=64, proto=17)
    cap.add(eth(PLC_ENIP, WORKSTATION) / IP(flags="MF", frag=0, **fragment) / first)
    cap.add(eth(PLC_ENIP, WORKSTATION) / IP(frag=552 // 8, **fragment) / rest, gap_us=40)

    add_malformed(cap)
    return cap.records


def add_malformed(cap):
    """Frames a decoder must refuse: each one breaks a single header field."""
    udp = (eth(HMI, PLC_MODBUS) / IP(src=HMI[0], dst=PLC_MODBUS[0], id=0x0bad, ttl=64) /
           UDP(sport=40000, dport=502) / b"probe")
    frame = bytearray(bytes(udp))
    frame[14] = 0x44  # IHL 4: shorter than the fixed header
    cap.add(frame)

    cap.add(eth(WORKSTATION, PLC_MODBUS) / IP(src=WORKSTATION[0], dst=PLC_MODBUS[0], id=0x0bae, ttl=64) /
            TCP(sport=40001, dport=502, flags="S", seq=1, dataofs=4))

    cap.add(eth(WORKSTATION, BACNET_CONTROLLER) / IP(src=WORKSTATION[0], dst=BACNET_CONTROLLER[0], id=0x0baf, ttl=64) /
            UDP(sport=47808, dport=47808, len=4) / bytes.fromhex("810a0004"))

    arp = bytearray(bytes(eth(IO_ADAPTER, BROADCAST, type=0x0806) /
                          ARP(op=1, hwsrc=IO_ADAPTER[1], psrc=IO_ADAPTER[0], pdst=PLC_ENIP[0])))
    arp[14 + 4] = 8  # hardware length 8 for an Ethernet hardware type
    cap.add(arp)

    cap.add(mac_bytes(PLC_MODBUS[1]) + mac_bytes(HMI[1])[:4], pad=False)  # a 10-byte runt

    chain = IPv6ExtHdrDestOpt(nh=60)
    for _ in range(7):
        chain = chain / IPv6ExtHdrDestOpt(nh=60)
    chain = chain / IPv6ExtHdrDestOpt(nh=59)
    cap.add(eth(WORKSTATION, PLC_ENIP) / IPv6(src=WORKSTATION_V6, dst=PLC_ENIP_V6, nh=60, hlim=64) / chain)


def record_header(seconds, micros, caplen, wirelen):
    return struct.pack("<iiIIH", seconds, micros, caplen, wirelen, 18)


def word_align(n):
    return (n + 3) & ~3


def capture_buffer(records):
    """Packs records into one buffer; padding goes between records only."""
    out = bytearray()
    for seconds, micros, frame in records:
        out += bytes(word_align(len(out)) - len(out))
        captured = frame[:SNAPLEN]
        out += record_header(seconds, micros, len(captured), len(frame)) + captured
    return bytes(out)


def write_pcap(path, records):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, SNAPLEN, LINKTYPE_ETHERNET))
        for seconds, micros, frame in records:
            captured = frame[:SNAPLEN]
            f.write(struct.pack("<IIII", seconds, micros, len(captured), len(frame)) + captured)


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    out_dir = argv[1]
    corpus_dir = os.path.join(out_dir, "corpus")
    os.makedirs(corpus_dir, exist_ok=True)
    records = build_capture()

    write_pcap(os.path.join(out_dir, "sample.pcap"), records)
    buffer = capture_buffer(records)
    with open(os.path.join(out_dir, "sample.bpf"), "wb") as f:
        f.write(buffer)

    # Seeds from an earlier, longer run would otherwise linger in the corpus.
    for name in os.listdir(corpus_dir):
        if name.startswith("rec-") and name.endswith(".bin"):
            os.remove(os.path.join(corpus_dir, name))
    for index, record in enumerate(records):
        with open(os.path.join(corpus_dir, "rec-%03d.bin" % index), "wb") as f:
            f.write(capture_buffer([record]))
    with open(os.path.join(corpus_dir, "all.bin"), "wb") as f:
        f.write(buffer[:BUFFER_LIMIT])

    print("%d records -> %s" % (len(records), out_dir))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

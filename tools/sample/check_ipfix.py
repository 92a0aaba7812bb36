#!/usr/bin/python3
"""Checks the flows vek-ear-decode exports as IPFIX against nfdump's collector.

Usage: check_ipfix.py DECODER_BINARY
       check_ipfix.py --monitor-run COLLECTOR_FOLDER MONITOR_OUTPUT

For each capture (the bundled sample, a seeded capture of mixed conversations
with IPv6, VLAN tags, fragments and stepping-back times, and a long VLAN-tagged
flow), nfcapd listens on loopback, the decoder exports the capture with
--ipfix, and nfdump reads back what nfcapd stored. Per flow key, the packets
and bytes nfdump shows, summed over the records the time-outs cut the flow
into, must equal vek-ear-decode --flows; the long flow's records must show its
hardware addresses, VLAN, times and the active time-out's cuts.

With --monitor-run, the flows nfcapd stored in COLLECTOR_FOLDER are checked the
same way against a live run of vek-ear-monitor --flows --json --ipfix, whose
standard output is in MONITOR_OUTPUT: the flows of its last table, and the
records its summary says it sent.

Exits 0 when all agree; otherwise prints the differences and exits 1.
"""

import ipaddress
import json
import os
import random
import signal
import socket
import subprocess
import sys
import tempfile
import time

from scapy.layers.inet import IP, UDP
from scapy.layers.l2 import Dot1Q, Ether

from check_decode import write_pcap
from check_flows import generate_records

HERE = os.path.dirname(os.path.abspath(__file__))
ICMP_PROTOCOLS = {1, 58}  # nfdump shows an ICMP type and code where the ports go


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    with open("/proc/net/udp") as table:
        return any(line.split()[1].endswith(":%04X" % port) for line in table.readlines()[1:])


def collect(decoder, pcap, options, folder):
    """Exports `pcap` to a fresh nfcapd and returns (decoder's JSON line, nfdump's records)."""
    port = free_udp_port()
    collector = subprocess.Popen(["nfcapd", "-b", "127.0.0.1", "-p", str(port), "-w", folder],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while not listening(port):
            if time.monotonic() > deadline or collector.poll() is not None:
                raise RuntimeError("nfcapd did not start on port %d" % port)
            time.sleep(0.05)
        run = subprocess.run([decoder, pcap, "--ipfix", "127.0.0.1:%d" % port] + options,
                             capture_output=True, text=True)
        if run.returncode != 0:
            raise RuntimeError("the export failed: %s" % run.stderr.strip())
        sent = json.loads(run.stdout)["ipfix"]
        time.sleep(0.2)  # the last datagrams into nfcapd's hands
    finally:
        collector.send_signal(signal.SIGTERM)
        collector.wait(timeout=10)
    return sent, collected(folder)


def collected(folder):
    """The flow records nfdump reads from the files nfcapd wrote in `folder`."""
    files = [os.path.join(folder, name) for name in os.listdir(folder) if name.startswith("nfcapd.")]
    records = []
    for path in files:
        out = subprocess.run(["nfdump", "-r", path, "-N", "-o", "json"], capture_output=True, text=True,
                             check=True, env=dict(os.environ, TZ="UTC")).stdout
        # One JSON list of records; anything after it is nfdump's summary.
        listed, _ = json.JSONDecoder().raw_decode(out.strip() or "[]")
        records += [record for record in listed if record.get("type") == "FLOW"]
    return records


def address(text):
    return str(ipaddress.ip_address(text))


def flows_of(lines):
    """Packets and bytes per flow key in JSON lines of flows (a later line of a key wins)."""
    flows = {}
    for line in lines:
        flow = json.loads(line)
        flow = flow.get("flow", flow)  # the monitor wraps each row
        if "srcIP" not in flow:
            continue
        key = (address(flow["srcIP"]), address(flow["dstIP"]), flow["srcPort"], flow["dstPort"], flow["proto"])
        flows[key] = (flow["packets"], flow["bytes"])
    return flows


def our_flows(decoder, pcap):
    out = subprocess.run([decoder, pcap, "--flows"], capture_output=True, text=True, check=True).stdout
    return flows_of(out.splitlines())


def summed(records):
    flows = {}
    for r in records:
        family = "4" if "src4_addr" in r else "6"
        ports = (0, 0) if r["proto"] in ICMP_PROTOCOLS else (r["src_port"], r["dst_port"])
        key = (address(r["src%s_addr" % family]), address(r["dst%s_addr" % family])) + ports + (r["proto"],)
        packets, octets = flows.get(key, (0, 0))
        flows[key] = (packets + r["in_packets"], octets + r["in_bytes"])
    return flows


def compare(name, decoder, pcap, options, folder):
    sent, records = collect(decoder, pcap, options, folder)
    return differences(name, sent, our_flows(decoder, pcap), records), records


def differences(name, sent, ours, records):
    """What nfdump's `records` show otherwise than `ours` and the exporter's `sent` counts."""
    theirs = summed(records)
    problems = []
    if sent["flows"] != len(records):
        problems.append("%s: sent %d records, nfdump shows %d" % (name, sent["flows"], len(records)))
    for key in sorted(set(ours) | set(theirs)):
        if ours.get(key) != theirs.get(key):
            problems.append("%s: %s: --flows %s, nfdump %s" % (name, key, ours.get(key), theirs.get(key)))
    print("%s: %d flows, %d IPFIX records, %d differences" % (name, len(ours), len(records), len(problems)))
    return problems


def long_flow(path):
    """One VLAN-tagged UDP flow, a packet every 10 s for 150 s, then nothing."""
    start = 1_700_000_000
    records = []
    for step in range(16):
        frame = (Ether(src="02:00:00:00:00:0a", dst="02:00:00:00:00:0b") / Dot1Q(vlan=42)
                 / IP(src="10.0.0.1", dst="10.0.0.2") / UDP(sport=5000, dport=2222) / (b"x" * 100))
        wire = bytes(frame)
        records.append((start + 10 * step, 250_000, wire, len(wire)))
    write_pcap(path, records)


def check_long_flow(records):
    """Active time-out 60 s: records of 0..50 s, 60..110 s, 120..150 s."""
    problems = []
    got = sorted((r["first"], r["last"], r["in_packets"], r["in_src_mac"], r["in_dst_mac"], r["src_vlan"])
                 for r in records)
    want = [("2023-11-14T22:13:20.250", "2023-11-14T22:14:10.250", 6),
            ("2023-11-14T22:14:20.250", "2023-11-14T22:15:10.250", 6),
            ("2023-11-14T22:15:20.250", "2023-11-14T22:15:50.250", 4)]
    for record, (first, last, packets) in zip(got, want):
        if record != (first, last, packets, "02:00:00:00:00:0a", "02:00:00:00:00:0b", 42):
            problems.append("long flow: record %s, wanted %s" % (record, (first, last, packets)))
    if len(got) != len(want):
        problems.append("long flow: %d records, wanted %d" % (len(got), len(want)))
    return problems


def monitor_run(folder, output):
    """A live run: the monitor's last flow table and summary beside what nfcapd stored."""
    with open(output) as text:
        lines = [line for line in text.read().splitlines() if line.startswith("{")]
    summaries = [json.loads(line)["summary"] for line in lines if '"summary"' in line]
    if not summaries or "ipfix" not in summaries[-1]:
        return ["the monitor's output has no summary of its export"]
    return differences("a live run", summaries[-1]["ipfix"], flows_of(lines), collected(folder))


def report(problems):
    for problem in problems[:20]:
        print(problem)
    return 1 if problems else 0


def main():
    if sys.argv[1] == "--monitor-run":
        return report(monitor_run(sys.argv[2], sys.argv[3]))
    decoder = sys.argv[1]
    problems = []
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([sys.executable, os.path.join(HERE, "make_sample.py"), tmp], check=True,
                       stdout=subprocess.DEVNULL)
        mixed = os.path.join(tmp, "mixed.pcap")
        write_pcap(mixed, generate_records(random.Random(7), 2000)[0])
        longer = os.path.join(tmp, "long.pcap")
        long_flow(longer)
        runs = [("the bundled sample", os.path.join(tmp, "sample.pcap"), []),
                ("mixed conversations", mixed, ["--idle-timeout", "2", "--active-timeout", "5"]),
                ("a long flow", longer, ["--observation-domain", "9"])]
        for number, (name, pcap, options) in enumerate(runs):
            folder = os.path.join(tmp, "collector%d" % number)
            os.mkdir(folder)
            found, records = compare(name, decoder, pcap, options, folder)
            problems += found
            if name == "a long flow":
                problems += check_long_flow(records)
    return report(problems)


if __name__ == "__main__":
    sys.exit(main())

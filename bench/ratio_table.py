#!/usr/bin/python3
"""The performance goals beside what one run of the benchmarks measured.

usage: ratio_table.py RESULTS_DIR [--capture SUMMARY | --no-capture REASON]

RESULTS_DIR holds each Google Benchmark program's JSON output as <program>.json,
with every repetition in it; SUMMARY is what bench/capture_vs_tcpdump.sh wrote
with SUMMARY=FILE. A Google Benchmark figure is the fastest of its repetitions
(the machine's other work only ever slows a case down, so the fastest is the
closest to its own cost); a capture figure is that script's median or total.
Prints one table; a goal whose cases did not run says why instead of a verdict.
"""
import json
import pathlib
import sys

NS_PER_UNIT = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


class Missing(Exception):
    pass


class Benchmarks:
    def __init__(self, folder):
        self.folder = pathlib.Path(folder)
        self.programs = {}

    def fastest_ns(self, program, run_name):
        """The fastest repetition's real time per iteration of one case, in ns."""
        if program not in self.programs:
            path = self.folder / f"{program}.json"
            try:
                self.programs[program] = json.loads(path.read_text())["benchmarks"]
            except OSError:
                raise Missing(f"no {path}")
            except (ValueError, KeyError):
                raise Missing(f"{path} does not read as Google Benchmark's JSON")
        runs = [b for b in self.programs[program] if b.get("run_name") == run_name and b.get("run_type") == "iteration"]
        if not runs:
            raise Missing(f"{program} ran no {run_name}")
        for run in runs:
            if run.get("error_occurred"):
                raise Missing(f"{run_name}: {run.get('error_message', 'failed')}")
        return min(float(b["real_time"]) * NS_PER_UNIT[b["time_unit"]] for b in runs)


class Capture:
    def __init__(self, path, reason):
        self.reason = reason
        self.lines = []
        if path is None:
            return
        try:
            text = pathlib.Path(path).read_text()
        except OSError:
            self.reason = f"no capture summary at {path}"
            return
        for line in text.splitlines():
            self.lines.append(dict(pair.split("=", 1) for pair in line.split() if "=" in pair))
        if not self.lines:
            self.reason = "the capture comparison wrote no summary"

    def line(self, **wanted):
        if not self.lines:
            raise Missing(self.reason)
        for line in self.lines:
            if all(line.get(key) == value for key, value in wanted.items()):
                return line
        raise Missing("the capture comparison had no " + " ".join(f"{k}={v}" for k, v in wanted.items()))


def at_most(limit):
    return f"≤ {limit:g}×", lambda value: value <= limit


def at_least(limit):
    return f"≥ {limit:g}×", lambda value: value >= limit


def ratio(goal, value):
    text, met = goal
    return f"{value:.2f}×", text, met(value)


def rows(bench, capture):
    """Each goal's name and a function measuring it: (measured, goal, met)."""

    def channel(case):
        return bench.fastest_ns("channel_bench", case)

    # The spinning caller is the one to set beside a socketpair: both then pay two
    # crossings a round trip, not the third wake-up of a caller that sleeps at once.
    plain_round_trip = "channelRoundTrip/spin:1/real_time"

    yield "channel round trip / socketpair round trip", lambda: ratio(
        at_most(1.2), channel(plain_round_trip) / channel("socketpairRoundTrip/real_time"))
    # No goal: what no channel that waits on epoll can beat, to read the line above by.
    yield "  (floor: bare epoll echo / socketpair round trip)", lambda: (
        f"{channel('epollRoundTrip/real_time') / channel('socketpairRoundTrip/real_time'):.2f}×", "—", None)
    # Each iteration moves one 256 KiB message, so throughputs stand in the inverse ratio of the times.
    yield "channel one-way 256 KiB / socketpair", lambda: ratio(
        at_least(0.8), channel("socketpairOneWay256KiB/real_time") / channel("channelOneWay256KiB/real_time"))
    yield "hardened client's round trip / plain client's", lambda: ratio(
        at_most(1.5), channel("channelRoundTripHardened/real_time") / channel(plain_round_trip))

    def pump(arg):
        # Both decode the same capture buffer once an iteration.
        return bench.fastest_ns("relay_frame_pump_bench", f"BM_LibtinsEthernetII/{arg}") / bench.fastest_ns(
            "relay_frame_pump_bench", f"BM_RelayFramePumpIngest/{arg}")

    yield "relay frame pump / libtins, 64-byte TCP", lambda: ratio(at_least(10), pump(0))
    yield "relay frame pump / libtins, realistic mix", lambda: ratio(at_least(10), pump(1))

    def flow_update():
        ns = bench.fastest_ns("flow_table_bench", "BM_ObserveKnownFlow")
        return f"{ns:.2f} ns", "≤ 10 ns", ns <= 10

    yield "flow update, known flow", flow_update

    def capture_cpu():
        ratios, lost = [], 0
        for size in ("64", "1024"):
            vek = capture.line(traffic="frames", size=size, capturer="vek")
            tcpdump = capture.line(traffic="frames", size=size, capturer="tcpdump")
            ratios.append(float(vek["median_cpu_s_per_mframe"]) / float(tcpdump["median_cpu_s_per_mframe"]))
            lost += int(vek["lost"])
        measured = " / ".join(f"{r:.2f}×" for r in ratios) + f", {lost} lost"
        return measured, "≤ 0.5× both, nothing lost", all(r <= 0.5 for r in ratios) and lost == 0

    yield "capture CPU per frame / tcpdump's, 64 B / 1024 B at 100 k frames/s (medians of 5)", capture_cpu

    def bulk_loss():
        vek = capture.line(traffic="bulk-tcp", capturer="vek")
        lost, frames = int(vek["lost"]), int(vek["frames"])
        share = 100 * lost / frames if frames else 0
        return f"{lost} of {frames} ({share:.2f} %)", "0", lost == 0

    yield "wire frames lost, bulk TCP with offload, 200 k frames a run", bulk_loss

    def flat_out_loss():
        vek = capture.line(traffic="flat-out", capturer="vek")
        lost, frames = int(vek["lost"]), int(vek["frames"])
        achieved = float(vek["median_achieved_rate"]) / 1e6
        # The sender's own pace on this machine bounds the rate, so it is shown with the losses.
        return f"{lost} of {frames}, sent at {achieved:.2f} M/s", "0", lost == 0

    yield "frames lost at 1 M frames/s flat out", flat_out_loss


def main(argv):
    if len(argv) not in (2, 4) or (len(argv) == 4 and argv[2] not in ("--capture", "--no-capture")):
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    capture_path = argv[3] if len(argv) == 4 and argv[2] == "--capture" else None
    reason = argv[3] if len(argv) == 4 and argv[2] == "--no-capture" else "the capture comparison did not run"
    bench, capture = Benchmarks(argv[1]), Capture(capture_path, reason)

    table = []
    for name, measure in rows(bench, capture):
        try:
            measured, goal, met = measure()
            table.append((name, measured, goal, "" if met is None else "met" if met else "NOT MET"))
        except Missing as why:
            table.append((name, "—", "", f"not measured: {why}"))
        except (KeyError, ValueError, ZeroDivisionError) as error:
            table.append((name, "—", "", f"not measured: unreadable figures ({error})"))

    headers = ("ratio", "measured in this run", "goal", "")
    widths = [max(len(row[i]) for row in table + [headers]) for i in range(3)]
    line = lambda row: "  ".join(cell.ljust(width) for cell, width in zip(row, widths)) + "  " + row[3]
    print()
    print(line(headers).rstrip())
    print("  ".join("-" * w for w in widths) + "  " + "-" * 7)
    for row in table:
        print(line(row))
    print("(Google Benchmark figures: the fastest repetition of each case; capture figures: medians of CPU, totals of losses)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env bash
# The Linux capture device next to tcpdump: the same blast of accepted frames (64 and
# 1024 bytes, at a fixed rate) captured by each in turn, repeated, with the median CPU
# time per million frames and the frames each lost. Then a bulk TCP transfer across
# the pair with its offload on, which the kernel hands over as 64 KB packets: vek
# delivers the wire frames, tcpdump the merged packets; both counts are shown, with
# vek's CPU per wire frame next to tcpdump's per delivered packet. Last, 64-byte
# frames sent flat out at FLAT_OUT_RATE, where what counts is whether any is lost.
# Needs root, iproute2 and tcpdump.
#
# usage: bench/capture_vs_tcpdump.sh [BUILD_DIR]   (default build/release)
#        FRAMES (1000000), RATE (frames per second, 100000), REPEAT (5), SIZES ("64 1024"),
#        BULK_FRAMES (full-size segments per transfer, 200000; 0 leaves the case out),
#        FLAT_OUT_RATE (frames per second, 1000000; 0 leaves the case out),
#        SUMMARY (a file to write the figures below to as key=value lines, for a program)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release}/bench/capture_vs_tcpdump
frames=${FRAMES:-1000000}
rate=${RATE:-100000}
repeat=${REPEAT:-5}
sizes=${SIZES:-64 1024}
bulk_frames=${BULK_FRAMES:-200000}
flat_out_rate=${FLAT_OUT_RATE:-1000000}
summary=${SUMMARY:-/dev/null}
[ -x "$bin" ] || { echo "no $bin: build with -DVEK_BENCH=ON first" >&2; exit 1; }

# Flat-out lines apart, as they would pass for 64-byte lines of the paced case.
results=$(mktemp) flat_results=$(mktemp)
trap 'rm -f "$results" "$flat_results"' EXIT

# The two capturers alternate, so that a slow spell of the machine hits both alike.
for size in $sizes; do
  for ((i = 1; i <= repeat; i++)); do
    for capturer in vek tcpdump; do
      "$bin" --capturer "$capturer" --frames "$frames" --rate "$rate" --size "$size" | tee -a "$results"
    done
  done
done
if [ "$bulk_frames" -gt 0 ]; then
  for ((i = 1; i <= repeat; i++)); do
    for capturer in vek tcpdump; do
      "$bin" --capturer "$capturer" --traffic bulk-tcp --frames "$bulk_frames" | tee -a "$results"
    done
  done
fi
if [ "$flat_out_rate" -gt 0 ]; then
  for ((i = 1; i <= repeat; i++)); do
    for capturer in vek tcpdump; do
      "$bin" --capturer "$capturer" --frames "$frames" --rate "$flat_out_rate" --size 64 | tee -a "$flat_results"
    done
  done
fi
: >"$summary"

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
sum() { awk '{ s += $1 } END { print s + 0 }'; }
# A run that delivered more than the sender counted (a retransmitted segment) must not
# hide another run's loss.
losses() { awk '{ if ($1 > 0) s += $1 } END { print s + 0 }'; }

echo
printf '%-6s %-8s %5s %10s %14s %18s\n' size capturer runs lost kernel_dropped cpu_s_per_Mframe
for size in $sizes; do
  for capturer in vek tcpdump; do
    rows=$(grep "capturer=$capturer traffic=frames size=$size " "$results")
    runs=$(wc -l <<<"$rows") lost=$(field lost <<<"$rows" | sum) dropped=$(field kernel_dropped <<<"$rows" | sum)
    cpu=$(field cpu_s_per_mframe <<<"$rows" | median)
    printf '%-6s %-8s %5s %10s %14s %18s\n' "$size" "$capturer" "$runs" "$lost" "$dropped" "$cpu"
    echo "traffic=frames size=$size rate=$rate capturer=$capturer runs=$runs lost=$lost kernel_dropped=$dropped" \
      "median_cpu_s_per_mframe=$cpu" >>"$summary"
  done
  vek=$(grep "capturer=vek traffic=frames size=$size " "$results" | field cpu_s_per_mframe | median)
  tcpdump=$(grep "capturer=tcpdump traffic=frames size=$size " "$results" | field cpu_s_per_mframe | median)
  awk -v v="$vek" -v t="$tcpdump" -v s="$size" \
    'BEGIN { printf "%-6s CPU per frame, vek / tcpdump: %.2f\n", s, (t > 0 ? v / t : 0) }'
done

if [ "$bulk_frames" -gt 0 ]; then
echo
echo "bulk TCP, offload on: frames = segments the sender put on the wire, delivered = records (vek) or packets (tcpdump)"
printf '%-8s %5s %12s %12s %22s %26s\n' capturer runs frames delivered cpu_s_per_Mwire_frame cpu_s_per_Mdelivered
for capturer in vek tcpdump; do
  rows=$(grep "capturer=$capturer traffic=bulk-tcp " "$results")
  printf '%-8s %5s %12s %12s %22s %26s\n' "$capturer" "$(wc -l <<<"$rows")" "$(field frames <<<"$rows" | median)" \
    "$(field captured <<<"$rows" | median)" "$(field cpu_s_per_mframe <<<"$rows" | median)" \
    "$(field cpu_s_per_mcaptured <<<"$rows" | median)"
  # Only vek's lost counts wire frames: tcpdump delivers merged packets, fewer by design.
  echo "traffic=bulk-tcp capturer=$capturer runs=$(wc -l <<<"$rows") frames=$(field frames <<<"$rows" | sum)" \
    "lost=$(field lost <<<"$rows" | losses)" >>"$summary"
done
vek=$(grep "capturer=vek traffic=bulk-tcp " "$results" | field cpu_s_per_mframe | median)
tcpdump=$(grep "capturer=tcpdump traffic=bulk-tcp " "$results" | field cpu_s_per_mcaptured | median)
awk -v v="$vek" -v t="$tcpdump" \
  'BEGIN { printf "bulk   vek CPU per wire frame / tcpdump CPU per delivered packet: %.2f\n", (t > 0 ? v / t : 0) }'
fi

[ "$flat_out_rate" -gt 0 ] || exit 0
echo
echo "64-byte frames flat out at $flat_out_rate frames/s"
printf '%-8s %5s %12s %16s %10s %14s\n' capturer runs frames achieved_rate lost kernel_dropped
for capturer in vek tcpdump; do
  rows=$(grep "capturer=$capturer " "$flat_results")
  runs=$(wc -l <<<"$rows") sent=$(field frames <<<"$rows" | sum) lost=$(field lost <<<"$rows" | sum)
  achieved=$(field achieved_rate <<<"$rows" | median)
  printf '%-8s %5s %12s %16s %10s %14s\n' "$capturer" "$runs" "$sent" "$achieved" "$lost" "$(field kernel_dropped <<<"$rows" | sum)"
  echo "traffic=flat-out size=64 rate=$flat_out_rate capturer=$capturer runs=$runs frames=$sent lost=$lost" \
    "median_achieved_rate=$achieved" >>"$summary"
done

#!/usr/bin/env bash
# The Linux capture device next to tcpdump: the same blast of accepted frames (64 and
# 1024 bytes, at a fixed rate) captured by each in turn, repeated, with the median CPU
# time per million frames and the frames each lost. Needs root, iproute2 and tcpdump.
#
# usage: bench/capture_vs_tcpdump.sh [BUILD_DIR]   (default build/release)
#        FRAMES (1000000), RATE (frames per second, 100000), REPEAT (5), SIZES ("64 1024")
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release}/bench/capture_vs_tcpdump
frames=${FRAMES:-1000000}
rate=${RATE:-100000}
repeat=${REPEAT:-5}
sizes=${SIZES:-64 1024}
[ -x "$bin" ] || { echo "no $bin: build with -DVEK_BENCH=ON first" >&2; exit 1; }

results=$(mktemp)
trap 'rm -f "$results"' EXIT

# The two capturers alternate, so that a slow spell of the machine hits both alike.
for size in $sizes; do
  for ((i = 1; i <= repeat; i++)); do
    for capturer in vek tcpdump; do
      "$bin" --capturer "$capturer" --frames "$frames" --rate "$rate" --size "$size" | tee -a "$results"
    done
  done
done

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
sum() { awk '{ s += $1 } END { print s + 0 }'; }

echo
printf '%-6s %-8s %5s %10s %14s %18s\n' size capturer runs lost kernel_dropped cpu_s_per_Mframe
for size in $sizes; do
  for capturer in vek tcpdump; do
    rows=$(grep "capturer=$capturer size=$size " "$results")
    printf '%-6s %-8s %5s %10s %14s %18s\n' "$size" "$capturer" "$(wc -l <<<"$rows")" \
      "$(field lost <<<"$rows" | sum)" "$(field kernel_dropped <<<"$rows" | sum)" \
      "$(field cpu_s_per_mframe <<<"$rows" | median)"
  done
  vek=$(grep "capturer=vek size=$size " "$results" | field cpu_s_per_mframe | median)
  tcpdump=$(grep "capturer=tcpdump size=$size " "$results" | field cpu_s_per_mframe | median)
  awk -v v="$vek" -v t="$tcpdump" -v s="$size" \
    'BEGIN { printf "%-6s CPU per frame, vek / tcpdump: %.2f (goal: at most 1.20)\n", s, (t > 0 ? v / t : 0) }'
done

#!/usr/bin/env bash
# VEKSHA256 beside coreutils' sha256sum: sha256sum over a 256 MiB file that is
# already in the page cache, then sha256_bench's in-memory 1 MiB figure.
# Usage: bench/sha256_vs_coreutils.sh BUILD_DIR/bench/sha256_bench
set -euo pipefail

bench=${1:?usage: $0 path/to/sha256_bench}
file=$(mktemp "${TMPDIR:-/tmp}/vek-sha256-bench.XXXXXX")
trap 'rm -f "$file"' EXIT

size_mib=256
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$file"
cat "$file" >/dev/null  # warm the page cache so that both sides hash from memory

best=""
for _ in 1 2 3; do
  start=$(date +%s.%N)
  sha256sum "$file" >/dev/null
  end=$(date +%s.%N)
  seconds=$(echo "$end - $start" | bc -l)
  if [[ -z $best ]] || (($(echo "$seconds < $best" | bc -l))); then best=$seconds; fi
done
printf 'sha256sum:  %.0f MiB/s (best of 3 over %d MiB)\n' "$(echo "$size_mib / $best" | bc -l)" "$size_mib"

"$bench" --benchmark_filter='oneShot/1048576|streamedInPieces' --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true 2>/dev/null |
  awk '/_median/ { for (i = 1; i <= NF; i++) if ($i ~ /bytes_per_second=/) { sub("bytes_per_second=", "", $i); print "VEKSHA256:  " $i " (" $1 ")" } }'

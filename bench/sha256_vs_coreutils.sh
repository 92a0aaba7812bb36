#!/usr/bin/env bash
# VEKSHA256 beside coreutils' sha256sum and OpenSSL, in one run: sha256sum over a
# 256 MiB file that is already in the page cache, `openssl speed -evp sha256` on
# 1 MiB blocks, then sha256_bench's in-memory 1 MiB figures: the routine a hasher
# chooses, and each routine forced (portable; SHA extensions where the CPU has
# them). Ends with ours over OpenSSL's figure.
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
printf 'sha256sum:            %.0f MiB/s (best of 3 over %d MiB)\n' "$(echo "$size_mib / $best" | bc -l)" "$size_mib"

# The last line of `openssl speed` is "sha256  <thousands of bytes per second>k".
openssl_kbs=$(openssl speed -evp sha256 -bytes 1048576 -seconds 3 2>/dev/null | awk '/^sha256/ { sub("k", "", $2); print $2 }')
openssl_mibs=$(echo "$openssl_kbs * 1000 / 1048576" | bc -l)
printf 'openssl speed -evp:   %.0f MiB/s (1 MiB blocks)\n' "$openssl_mibs"

ours=""
while read -r name rate; do
  printf 'VEKSHA256 %-12s %.0f MiB/s\n' "$name:" "$(echo "$rate / 1048576" | bc -l)"
  [[ $name == chosen ]] && ours=$rate
done < <("$bench" --benchmark_filter='oneShot/1048576|routine' --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
  awk -F, '/_median/ {
      name = $1; gsub("\"", "", name)
      label = name ~ /oneShot/ ? "chosen" : name ~ /sha:1/ ? "sha-ni" : "portable"
      if ($6 != "") printf "%s %.0f\n", label, $6
    }')
printf 'ours / openssl:       %.2f\n' "$(echo "$ours / 1048576 / $openssl_mibs" | bc -l)"

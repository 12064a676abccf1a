#!/usr/bin/env bash
# Reproduces docs/performance.md: the layer's micro-benchmarks as ratios
# against the platform's own primitives, and one whole run of the program
# against `sleep 4` (wall time, peak memory, instructions executed).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps --bench

cmake --preset release >/dev/null
cmake --build --preset release --target suspended-waiter suspended-waiter-bench >/dev/null
out=build/release/bench-results
mkdir -p "$out"

build/release/suspended-waiter-bench --benchmark_format=json --benchmark_out="$out/bench.json" \
  --benchmark_out_format=json --benchmark_repetitions=5 --benchmark_report_aggregates_only=true >/dev/null

program=build/release/suspended-waiter
measure() {  # name command...: wall seconds and peak resident kilobytes
  local name=$1; shift
  /usr/bin/time -v -o "$out/$name.time" "$@" >/dev/null
}
count() {  # name command...: instructions executed, counted by callgrind
  local name=$1; shift
  valgrind --tool=callgrind --callgrind-out-file="$out/$name.callgrind" "$@" >/dev/null 2>"$out/$name.callgrind.log"
}
measure program "$program"; measure sleep sleep 4
count program "$program"; count sleep sleep 4

bench/report.py "$out"

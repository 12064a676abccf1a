#!/usr/bin/env bash
# Compares the layer's benchmarks between two builds with Google Benchmark's
# compare.py, which sets each benchmark's repetitions in one build against
# the other's and says, with a Mann-Whitney U test, whether the difference
# stands out of the noise.
#
#   bench/compare.sh [--filter=REGEX] [--rounds=N] [--repetitions=N] BASELINE [CONTENDER]
#
# BASELINE and CONTENDER are git revisions; without CONTENDER the working
# tree, as it is, is the contender. The two builds' benchmarks run in turns,
# one process after the other, for each of the rounds, so that a spell of the
# shared host falls on both alike; each build's repetitions are pooled over
# the rounds. By default the benchmarks are those of the summary table, in 3
# rounds of 5 repetitions: 15 a side, above the 9 that compare.py asks of a U
# test. The workload grid is not for this script: each of its repetitions
# runs every lock side by side and reports each in counters of its own,
# which compare.py does not read, and it sets the locks against each other
# within each repetition itself (bench/report.py).
set -euo pipefail
cd "$(dirname "$0")/.."

filter='Uncontended|Reentry|RoundTrip|Overshoot|HandOver'
rounds=3
repetitions=5
revisions=()
for argument in "$@"; do
  case "$argument" in
    --filter=*) filter=${argument#*=} ;;
    --rounds=*) rounds=${argument#*=} ;;
    --repetitions=*) repetitions=${argument#*=} ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "compare.sh: unknown option $argument (bench/compare.sh --help says what it takes)" >&2; exit 2 ;;
    *) revisions+=("$argument") ;;
  esac
done
if (( ${#revisions[@]} < 1 || ${#revisions[@]} > 2 )); then
  echo "usage: bench/compare.sh [--filter=REGEX] [--rounds=N] [--repetitions=N] BASELINE [CONTENDER]" >&2
  exit 2
fi
scripts/install-deps --bench

# compare.py is Debian's (libbenchmark-tools), and runs on Debian's Python,
# where python3-scipy gives it the U test.
compare=/usr/share/benchmark/compare.py
python=/usr/bin/python3

out=build/compare
mkdir -p "$out"

# Builds the benchmarks of a revision from a copy of its tree, so that the
# working tree and its own build are left as they are; prints the binary.
build_revision() {  # revision
  local commit
  commit=$(git rev-parse --verify "$1^{commit}")
  local dir="$out/$commit"
  if [[ ! -x $dir/build/suspended-waiter-bench ]]; then
    rm -rf "$dir"
    mkdir -p "$dir/source"
    git archive "$commit" | tar -x -C "$dir/source"
    cmake -S "$dir/source" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release -DSUSPENDED_WAITER_TESTS=OFF >/dev/null
    cmake --build "$dir/build" -j2 --target suspended-waiter-bench >/dev/null
  fi
  echo "$dir/build/suspended-waiter-bench"
}

build_working_tree() {
  cmake --preset release >/dev/null
  cmake --build --preset release --target suspended-waiter-bench >/dev/null
  echo build/release/suspended-waiter-bench
}

declare -A binary
binary[baseline]=$(build_revision "${revisions[0]}")
if (( ${#revisions[@]} == 2 )); then
  binary[contender]=$(build_revision "${revisions[1]}")
else
  binary[contender]=$(build_working_tree)
fi

rm -f "$out"/baseline-*.json "$out"/contender-*.json
for (( round = 1; round <= rounds; round++ )); do
  for side in baseline contender; do
    "${binary[$side]}" --benchmark_filter="$filter" --benchmark_repetitions="$repetitions" \
      --benchmark_enable_random_interleaving=true \
      --benchmark_out="$out/$side-$round.json" --benchmark_out_format=json >/dev/null
  done
done

# Each side's rounds pooled into one run: every repetition, on which the U
# test is made, and each round's median, which compare.py shows round by
# round beside the other side's.
for side in baseline contender; do
  "$python" - "$out/$side.json" "$out/$side"-*.json <<'EOF'
import json
import sys

pooled = None
for path in sys.argv[2:]:
    run = json.load(open(path))
    kept = [benchmark for benchmark in run["benchmarks"]
            if benchmark["run_type"] == "iteration" or benchmark.get("aggregate_name") == "median"]
    if pooled is None:
        pooled = dict(run, benchmarks=kept)
    else:
        pooled["benchmarks"] += kept
json.dump(pooled, open(sys.argv[1], "w"), indent=1)
EOF
done

echo "Baseline ${revisions[0]}, contender ${revisions[1]:-the working tree}; $rounds rounds of $repetitions repetitions"
colour=()
if [[ ! -t 1 ]]; then colour=(--no-color); fi
"$python" "$compare" "${colour[@]}" --display_aggregates_only benchmarks "$out/baseline.json" "$out/contender.json"

#!/usr/bin/env bash
# Reproduces docs/performance.md: the layer's micro-benchmarks as ratios
# against the platform's own primitives, the contended ones also per item and
# under background load, and one whole run of the program against `sleep 4`
# (wall time, peak memory, instructions executed). bench/report.py prints the
# tables.
#
#   bench/run.sh [--quick] [--mount-tracefs]
#
# The workload grid runs twice: on every CPU that bench/run.sh may use (all
# of the machine's, or those that taskset gave it), and again pinned to the
# last two of them, since a lock tuned on many CPUs can lose on two and the
# reverse. Each takes about five minutes, and as long again beside busy
# processes; the rest takes two more, twenty in all on 15 CPUs. --quick runs
# three repetitions of each grid and nothing else, in about eight minutes in
# all, for trying a change; its tables are not for the record.
# --mount-tracefs mounts tracefs where it is missing, so that the futex calls
# can be counted (see below); nothing is mounted otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
mount_tracefs=0
quick=0
for argument in "$@"; do
  case "$argument" in
    --mount-tracefs) mount_tracefs=1 ;;
    --quick) quick=1 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option $argument (bench/run.sh --help says what it takes)" >&2; exit 2 ;;
  esac
done
scripts/install-deps --bench

cmake --preset release >/dev/null
cmake --build --preset release --target suspended-waiter suspended-waiter-bench >/dev/null
out=build/release/bench-results
rm -rf "$out"
mkdir -p "$out"

bench=build/release/suspended-waiter-bench
# The CPU sets: every CPU this script may run on, and the last two of them.
mapfile -t cpus < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
many=$(IFS=,; echo "${cpus[*]}")
two="${cpus[-2]},${cpus[-1]}"
if (( ${#cpus[@]} < 2 )); then
  echo "run.sh: needs two CPUs or more, has ${#cpus[@]}" >&2
  exit 1
fi
printf '%s\n' "many ${#cpus[@]} $many" "two 2 $two" >"$out/cpu-sets"

if (( ! quick )); then
  # Everything but contention: five repetitions each, of which the report
  # takes the medians.
  "$bench" --benchmark_filter='Uncontended|Reentry|RoundTrip|Overshoot|HandOver' --benchmark_out="$out/bench.json" \
    --benchmark_out_format=json --benchmark_repetitions=5 --benchmark_report_aggregates_only=true >/dev/null
fi

# Contention, whose figures swing with how many CPUs the shared host gives the
# threads at the moment: short repetitions in random order, every repetition
# kept. A grid repetition runs every lock on its cell one after the other, so
# that a spell of the host falls on all of them alike. The workload grid
# gives throughput, fairness and the time to acquire for each lock on each
# cell, and the same loop without a lock as the bound the work sets; the
# futex-counted runs what each lock asks of the kernel per item.
grid() {  # suffix cpus repetitions filter
  taskset -c "$2" "$bench" --benchmark_filter="$4" --benchmark_enable_random_interleaving=true \
    --benchmark_repetitions="$3" --benchmark_out="$out/grid$1.json" --benchmark_out_format=json >/dev/null
}
counted() {  # suffix repetitions
  "$bench" --benchmark_filter='_ContendedFutexCounted' --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2 \
    --benchmark_repetitions="$2" --benchmark_out="$out/contended$1.json" --benchmark_out_format=json >/dev/null
}
# The futex counters find their tracepoints in tracefs, which a machine that
# has never traced may not have mounted; without it they are left out, and
# the rest is measured all the same. Mounting changes the machine, so it is
# done only when asked: with --mount-tracefs, or at a terminal that answers
# yes. Any other run says what it would need and mounts nothing.
tracefs=/sys/kernel/tracing
if [[ ! -e $tracefs/events ]]; then
  answer=n
  if (( mount_tracefs )); then
    answer=y
  elif [[ -t 0 && -t 2 && "$(id -u)" == 0 ]]; then
    read -r -p "bench/run.sh: mount tracefs at $tracefs so that futex calls can be counted? [y/N] " answer
  fi
  if [[ $answer == [yY]* ]] && mount -t tracefs tracefs "$tracefs"; then
    echo "bench/run.sh: mounted tracefs at $tracefs to count futex calls (umount $tracefs undoes it)" >&2
  else
    echo "bench/run.sh: tracefs is not mounted at $tracefs, so the futex counts are left out; to count" \
      "them, mount it as root (mount -t tracefs tracefs $tracefs) or run bench/run.sh --mount-tracefs as root" >&2
  fi
fi
repetitions=7 loaded_repetitions=9
if (( quick )); then repetitions=3 loaded_repetitions=3; fi
grid "-many" "$many" "$repetitions" '^BM_Grid'
grid "-two" "$two" "$repetitions" '^BM_Grid'
# Without tracefs the counted runs would count nothing.
counts=0
if [[ -e $tracefs/events ]] && (( ! quick )); then counts=1; fi
if (( counts )); then counted "" 6; fi

# The same beside two processes that never sleep, on the grid's CPUs, as on
# a loaded machine, where a lock that sleeps, yields or spins gives its CPU
# away.
load=()
stop_load() {
  if (( ${#load[@]} )); then kill "${load[@]}" 2>/dev/null || true; fi
  load=()
}
trap stop_load EXIT
start_load() {  # cpus
  for _ in 1 2; do
    taskset -c "$1" bash -c 'while :; do :; done' &
    load+=($!)
  done
}
# Beside busy processes each repetition gets the share of the CPUs that the
# scheduler happens to give it, which swings by a fifth from one repetition
# to the next whatever the lock does, so this grid runs more of them. The
# lock-per-thread shape is left out here: its two threads never wait for each
# other, so all it measures beside busy processes is how often the scheduler
# runs the two together and their locks' shared cache line moves, which
# swung one lock's items per second from 5 to 27 million between repetitions.
for set in many two; do
  cpus_of_set=$many
  if [[ $set == two ]]; then cpus_of_set=$two; fi
  start_load "$cpus_of_set"
  grid "-loaded-$set" "$cpus_of_set" "$loaded_repetitions" '^BM_Grid(SharedCounterOutside)?/'
  if [[ $set == many ]] && (( counts )); then counted -loaded 4; fi
  stop_load
done
if (( quick )); then
  bench/report.py "$out"
  exit 0
fi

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

#!/usr/bin/env python3
"""Turns bench/run.sh's raw results into the tables in docs/performance.md.

Usage: bench/report.py RESULTS_DIR [RESULTS_DIR...], where each RESULTS_DIR
holds
  cpu-sets               the two CPU sets the grid ran on, one a line:
                         name, count, the CPUs,
  bench.json             the uncontended, re-entry, suspend, sleep and
                         hand-over benchmarks (medians of their repetitions),
  grid-many.json, grid-two.json
                         the workload grid on each CPU set, every repetition,
  contended.json         the futex-counted contended benchmarks, every
                         repetition,
  grid-loaded-many.json, grid-loaded-two.json, contended-loaded.json
                         the same beside two busy processes,
  program.time, sleep.time                    from /usr/bin/time -v,
  program.callgrind.log, sleep.callgrind.log  from callgrind.
Any of them may be missing (bench/run.sh --quick writes only the grids); the
tables that need them are then left out. Given several runs' folders, each
grid table pools the repetitions of all of them, so that its ratios and its
lowest and highest span every run, and each run gets its summary table.

The grid tables give, per cell (a shape of bench/workload_grid.h, a number
of threads, the work inside and outside), each lock's median items per
second, the same loop's without any lock (the bound the work sets), the
section's ratio to the best of its peers within each repetition (median,
and the lowest and highest), the 99th percentile time to acquire and the
slowest thread's share of the mean, and whether the cell meets the
section's targets. The peers are those the grid found: std::mutex, glibc's
adaptive mutex, and absl::Mutex and tbb::mutex where installed.

The futex-counted repetitions are sorted by how many CPUs really ran the threads:
on a shared two-CPU host a varying share of them runs effectively on one,
where a lock never waits and both locks do alike, so a median over all of
them moves with that share. The per-item tables give each mode's medians
side by side for the section and std::mutex, so that a reader sees which
mode, and which cost, moved a ratio.
"""
import json
import os
import re
import statistics
import sys
from pathlib import Path

SECTION, MUTEX = "BM_CriticalSection", "BM_StdMutex"
THREADS = (2, 4, 8)
# A repetition whose threads used at least this much CPU time per second of
# wall time ran on both CPUs; below it, they effectively shared one. Threads
# that share one CPU take turns by time slice, so the lock is free whenever
# one asks for it: such repetitions run at 1.2 CPUs or less (below 1.0 while
# other work takes CPU time too) with almost no kernel time. Two threads on
# two CPUs that sleep on the lock now and then come in at 1.3 and more, with
# kernel time to show for it.
TWO_CPUS = 1.25
MODES = (("all", lambda busy: True), ("2 CPUs", lambda busy: busy >= TWO_CPUS),
         ("1 CPU", lambda busy: busy < TWO_CPUS))


def medians(path):
    """Each benchmark's median over its repetitions, by name."""
    return {benchmark["run_name"]: benchmark for benchmark in json.load(open(path))["benchmarks"]
            if benchmark.get("aggregate_name") == "median"}


def repetitions(path):
    """Every repetition of each benchmark, by name, with the CPUs its threads
    kept busy."""
    runs = {}
    for benchmark in json.load(open(path))["benchmarks"]:
        if benchmark["run_type"] == "iteration":
            assert benchmark["time_unit"] == "ns", benchmark["name"]
            benchmark["cpus_busy"] = benchmark["cpu_time"] / benchmark["real_time"]
            runs.setdefault(benchmark["run_name"], []).append(benchmark)
    return runs


def contended(lock, threads, counted=False):
    return f"{lock}_Contended{'FutexCounted' if counted else ''}/real_time/threads:{threads}"


def number(value):
    return f"{value:.0f}" if value >= 100 else f"{value:.1f}" if value >= 1 else f"{value:.2f}"


def per_1k(counter):
    return lambda benchmark: benchmark[counter] * 1e3 if counter in benchmark else None


# Each per-item column: its heading, and how to read it from one repetition
# (None where that repetition did not count it). The first is the speed.
FUTEX_COLUMNS = (
    ("M items/s", lambda benchmark: benchmark["items_per_second"] / 1e6),
    ("Futex waits /1k items", per_1k("futex_waits")),
    ("of which returned at once (EAGAIN)", per_1k("futex_waits_eagain")),
    ("of which naps", per_1k("futex_naps")),
    ("Futex wakes /1k items", per_1k("futex_wakes")),
    ("of which woke a waiter", per_1k("futex_wakes_woke")),
)


def row(cells):
    return "| " + " | ".join(map(str, cells)) + " |"


def pair(ours, theirs, read):
    """The section's median, then std::mutex's."""
    shown = []
    for group in (ours, theirs):
        values = [read(benchmark) for benchmark in group]
        shown.append("-" if not values or None in values else number(statistics.median(values)))
    return " / ".join(shown)


def per_item_table(runs, counted, columns):
    """One row per thread count and mode, and one for all the repetitions
    unless they all fell in one mode. The ratio of items per second is left
    out where counting slowed the calls."""
    speed = columns[0][1]
    headings = ["Threads", "Mode", "Runs", columns[0][0]] + ([] if counted else ["Ratio"])
    headings += [heading for heading, _ in columns[1:]]
    print(row(headings))
    print(row(["---"] * len(headings)))
    for threads in THREADS:
        section = runs.get(contended(SECTION, threads, counted), [])
        mutex = runs.get(contended(MUTEX, threads, counted), [])
        for mode, member in MODES:
            ours = [benchmark for benchmark in section if member(benchmark["cpus_busy"])]
            theirs = [benchmark for benchmark in mutex if member(benchmark["cpus_busy"])]
            if not ours and not theirs:
                continue
            all_in_one_mode = any(all(one(benchmark["cpus_busy"]) for benchmark in section + mutex)
                                  for _, one in MODES[1:])
            if mode == "all" and all_in_one_mode:
                continue
            cells = [threads, mode, f"{len(ours)} / {len(theirs)}", pair(ours, theirs, speed)]
            if not counted:
                ratio = (statistics.median(map(speed, ours)) / statistics.median(map(speed, theirs))
                         if ours and theirs else None)
                cells.append("-" if ratio is None else f"{ratio:.2f}x")
            cells += [pair(ours, theirs, read) for _, read in columns[1:]]
            print(row(cells))


def contended_tables(title, runs):
    count = max((len(v) for v in runs.values()), default=0)
    print(f"\n{title}, {count} interleaved repetitions per benchmark: futex calls per 1,000 items of a short "
          "critical section and a little work outside it (counting slows every system call, hence their own "
          "throughput). Each cell is the section's median, then `std::mutex`'s. A repetition counts as \"2 CPUs\" "
          f"when its threads used at least {TWO_CPUS} s of CPU time per second of wall time, else as \"1 CPU\".\n")
    per_item_table(runs, True, FUTEX_COLUMNS)


GRID_PEERS = ("StdMutex", "AdaptiveMutex", "AbslMutex", "TbbMutex")
PEER_NAMES = {"StdMutex": "std", "AdaptiveMutex": "adaptive", "AbslMutex": "absl", "TbbMutex": "tbb"}
# The same loop with no lock at all: what the work alone allows.
GRID_BOUND = "NoLock"
GRID_NAME = re.compile(r"BM_Grid(\w*)/threads:(\d+)/in:(\d+)/out:(\d+)/")
# The grid's shapes (bench/workload_grid.h), by benchmark name, in the order
# the tables give them.
GRID_SHAPES = {"": "one lock", "SharedCounterOutside": "one lock, a shared counter bumped outside",
               "LockPerThread": "a lock per thread, side by side"}
# A cell where every lock, std::mutex included, reaches this share of the
# bound is bound by the work between its sections: what is left to a lock
# there is its own few instructions and one move of its cache line per item.
WORK_BOUND = 0.9
# Within this of the better peer, a work-bound cell is a tie.
TIE = 0.97
GRID_COUNTERS = ("items_per_second", "p50_us", "p99_us", "slowest_share")


def grid(path):
    """Every repetition of the grid, by cell (the shape's place in
    GRID_SHAPES, threads, inside, outside): a list of repetitions, each a
    dictionary of every lock's counters, since one repetition runs every
    lock side by side; and the peers the grid ran."""
    cells = {}
    shapes = list(GRID_SHAPES)
    peers = ()
    for benchmark in json.load(open(path))["benchmarks"]:
        if benchmark["run_type"] == "iteration":
            shape, threads, inside, outside = GRID_NAME.match(benchmark["name"]).groups()
            peers = tuple(peer for peer in GRID_PEERS if f"{peer}_items_per_second" in benchmark)
            repetition = {lock: {counter: benchmark[f"{lock}_{counter}"] for counter in GRID_COUNTERS}
                          for lock in ("Section",) + peers + (GRID_BOUND,)}
            key = (shapes.index(shape), int(threads), int(inside), int(outside))
            cells.setdefault(key, []).append(repetition)
    return cells, peers


def verdict(repetitions, peers, least_ratio, latency_and_fairness_count):
    """A cell's medians by lock and counter, the section's ratio to the best
    peer in each repetition, and whether it is met: "yes", "tie" or "no"."""
    locks = ("Section",) + peers
    median = {lock: {counter: statistics.median(repetition[lock][counter] for repetition in repetitions)
                     for counter in GRID_COUNTERS}
              for lock in locks + (GRID_BOUND,)}
    ours = median["Section"]
    bound = median[GRID_BOUND]["items_per_second"]
    ratios = [repetition["Section"]["items_per_second"] / max(repetition[lock]["items_per_second"] for lock in peers)
              for repetition in repetitions]
    ratio = statistics.median(ratios)
    p99_bound = max(2 * min(median[peer]["p99_us"] for peer in peers), 10.0)
    latency_and_fairness = (ours["p99_us"] <= p99_bound and ours["slowest_share"] >= 0.5
                            or not latency_and_fairness_count)
    work_bound = all(median[lock]["items_per_second"] >= WORK_BOUND * bound for lock in locks)
    if latency_and_fairness and ratio >= least_ratio:
        return median, ratios, "yes"
    if latency_and_fairness and work_bound and ratio >= TIE * least_ratio:
        return median, ratios, "tie"
    return median, ratios, "no"


def pooled_grid(paths):
    """The grid of several runs as one: each cell's repetitions from all."""
    cells, peers, runs = {}, (), []
    for path in paths:
        more, peers = grid(path)
        runs.append(more)
        for key, repetitions in more.items():
            cells.setdefault(key, []).extend(repetitions)
    return cells, peers, runs


def grid_table(title, cells_and_peers, least_ratio, latency_and_fairness_count=True):
    """One row per cell: the section against the best of its peers. The
    ratio is the median over the repetitions of the section's items per
    second over the best peer's in the same repetition, which ran them side
    by side; the other columns are each lock's medians. A cell is met when
    that ratio is at least least_ratio, the section's p99 time to acquire at
    most twice the lowest of the peers' or 10 us, and its slowest thread's
    median share at least half the mean (the last two only if
    latency_and_fairness_count: beside busy processes the scheduler, not the
    lock, decides them). Where every lock reaches WORK_BOUND of the loop
    without a lock, the cell is bound by the work between sections, and a
    ratio down to TIE of least_ratio is a tie."""
    cells, peers, *more = cells_and_peers
    runs = more[0] if more else []
    locks = ("Section",) + peers
    count = max((len(repetitions) for repetitions in cells.values()), default=0)
    order = " / ".join(["the section"] + [f"`{PEER_NAMES[peer]}`" for peer in peers])
    print(f"\n{title}, {count} repetitions, each running every lock and the loop without a lock on the cell "
          f"for 0.25 s, side by side in a shuffled order; medians. Each tuple is {order}; the ratio is the median "
          "(lowest-highest) over the repetitions of the section's items per second over the best peer's in the "
          "same repetition; the bound is the same loop with no lock at all. Met: "
          f"ratio >= {least_ratio}" + (", p99 <= max(2 x the lowest peer's, 10 us), slowest thread >= 0.5 of the "
                                       "mean" if latency_and_fairness_count else "") +
          f"; \"tie\" where every lock reaches {WORK_BOUND} of the bound (the work between sections decides) "
          f"and the ratio is at least {TIE} of that.\n")
    headings = ["Shape", "Threads", "In / out (ns)", "M items/s", "Bound", "Ratio", "Best peer",
                "p99 to acquire (us)", "Slowest thread's share", "Met"]
    print(row(headings))
    print(row(["---"] * len(headings)))
    met_count = 0
    for (shape, threads, inside, outside), repetitions in sorted(cells.items()):
        median, ratios, met = verdict(repetitions, peers, least_ratio, latency_and_fairness_count)
        ratio = statistics.median(ratios)
        best = max(peers, key=lambda peer: median[peer]["items_per_second"])
        bound = median[GRID_BOUND]["items_per_second"]
        met_count += met != "no"

        def tuple_of(counter, scale=1.0):
            return " / ".join(number(median[lock][counter] * scale) for lock in locks)

        print(row([list(GRID_SHAPES.values())[shape], threads, f"{inside} / {outside}",
                   tuple_of("items_per_second", 1e-6), number(bound * 1e-6),
                   f"{ratio:.2f}x ({min(ratios):.2f}-{max(ratios):.2f})", PEER_NAMES[best],
                   tuple_of("p99_us"), tuple_of("slowest_share"), met]))
    print(f"\nMet or tied: {met_count} of {len(cells)} cells.")
    if len(runs) > 1:
        counts = [sum(verdict(repetitions, peers, least_ratio, latency_and_fairness_count)[2] != "no"
                      for repetitions in run.values()) for run in runs]
        print(f"Met or tied in each run on its own: {', '.join(map(str, counts))} of {len(cells)} cells.")


def wall_seconds_and_peak_kib(results, name):
    """From /usr/bin/time -v's report of one run."""
    text = open(f"{results}/{name}.time").read()
    wall = re.search(r"Elapsed \(wall clock\) time.*: (?:(\d+):)?(\d+):([\d.]+)", text)
    seconds = int(wall.group(1) or 0) * 3600 + int(wall.group(2)) * 60 + float(wall.group(3))
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))
    return seconds, peak


def instructions(results, name):
    """What callgrind counted for one run."""
    return int(re.search(r"Collected : (\d+)", open(f"{results}/{name}.callgrind.log").read()).group(1))


def ratio_rows(timed):
    """The rows that compare two benchmarks: (label, ratio, figures, target)."""
    def real_time(name):
        return timed[name]["real_time"]

    def time_ratio(ours, theirs):
        return real_time(ours) / real_time(theirs), f"{real_time(ours):.1f} ns vs {real_time(theirs):.1f} ns"

    rows = [
        ("Uncontended enter+leave vs `std::mutex`",
         *time_ratio("BM_CriticalSection_Uncontended", "BM_StdMutex_Uncontended"), "<= 1.0"),
        ("Uncontended enter+leave vs pthread mutex",
         *time_ratio("BM_CriticalSection_Uncontended", "BM_PthreadMutex_Uncontended"), "<= 1.0"),
        ("Uncontended enter+leave, second thread alive, vs `std::mutex`",
         *time_ratio("BM_CriticalSection_UncontendedAmongThreads", "BM_StdMutex_UncontendedAmongThreads"),
         "<= 1.0"),
        ("Re-entry vs `std::recursive_mutex`",
         *time_ratio("BM_CriticalSection_Reentry", "BM_StdRecursiveMutex_Reentry"), "<= 1.0"),
    ]
    rows.append(("Suspend+resume of a waiting thread vs semaphore ping-pong",
                 *time_ratio("BM_SuspendResume_RoundTrip/real_time", "BM_SemaphorePingPong_RoundTrip/real_time"),
                 "<= 2.0"))
    return rows


def summary_table(results, timed):
    """Every measure of the summary: (label, figure, target, met)."""
    table = []
    for name, ratio, figures, target in ratio_rows(timed):
        met = ratio <= float(target[3:]) if target.startswith("<=") else ratio >= float(target[3:])
        shown = f"{ratio:.2f}" if ratio >= 0.1 else f"{ratio:.4f}"
        table.append((name, f"{shown}x ({figures})", target, met))
    overshoot = timed["BM_Sleep1_Overshoot/iterations:500/real_time"]["overshoot_ms"]
    handover = {lock: timed[f"BM_{lock}_HandOverAfterCollision/iterations:200/manual_time"]
                for lock in ("CriticalSection", "StdMutex", "AdaptiveMutex")}
    best_handover = min(handover["StdMutex"]["median_us"], handover["AdaptiveMutex"]["median_us"])
    program_wall, program_peak = wall_seconds_and_peak_kib(results, "program")
    sleep_wall, sleep_peak = wall_seconds_and_peak_kib(results, "sleep")
    program_instructions, sleep_instructions = instructions(results, "program"), instructions(results, "sleep")
    table += [
        ("`Sleep(1)` overshoot", f"{overshoot:.3f} ms", "< 0.2 ms", overshoot < 0.2),
        ("Hand-over to a waiter after one collision (median, 90th percentile), vs `std::mutex`, adaptive mutex",
         ", ".join(f"{handover[lock]['median_us']:.0f} us ({handover[lock]['p90_us']:.0f})"
                   for lock in ("CriticalSection", "StdMutex", "AdaptiveMutex")),
         "median <= max(2x the better peer's, 10 us)",
         handover["CriticalSection"]["median_us"] <= max(2 * best_handover, 10)),
        ("Whole run wall time vs `sleep 4`",
         f"{program_wall:.3f} s vs {sleep_wall:.3f} s (+{(program_wall - sleep_wall) * 1000:.0f} ms)",
         "within 10 ms", program_wall - sleep_wall <= 0.010),
        ("Whole run peak memory vs `sleep 4`", f"{program_peak} KiB vs {sleep_peak} KiB", "no more",
         program_peak <= sleep_peak),
        ("Whole run instructions vs `sleep 4`", f"{program_instructions:,} vs {sleep_instructions:,}", "no more",
         program_instructions <= sleep_instructions),
    ]
    return table


def check_rows_are_documented(table):
    """The document quotes this table row by row; a label changed on one side
    only would leave a row that nobody can find on the other."""
    document = (Path(__file__).resolve().parent.parent / "docs" / "performance.md").read_text()
    for name, *_ in table:
        if f"| {name} |" not in document:
            print(f"report.py: docs/performance.md has no row labelled {name!r}", file=sys.stderr)


def cpu_sets(results):
    """The CPU sets of the grid, by name: (count, the CPUs)."""
    path = Path(results) / "cpu-sets"
    if not path.exists():
        return {}
    return {name: (int(count), cpus) for name, count, cpus in (line.split() for line in path.read_text().splitlines())}


def main(runs):
    results = runs[0]
    have = lambda name: all((Path(run) / name).exists() for run in runs)
    sets = cpu_sets(results)
    if any(cpu_sets(run) != sets for run in runs):
        sys.exit("report.py: the runs did not use the same CPU sets")
    print(f"Machine: {os.cpu_count()} CPUs." + (f" {len(runs)} runs." if len(runs) > 1 else ""))
    if have("bench.json"):
        for number_of_run, run in enumerate(runs, 1):
            if len(runs) > 1:
                print(f"\nRun {number_of_run}:\n")
            table = summary_table(run, medians(f"{run}/bench.json"))
            print("| Measure | Figure | Target | Met |")
            print("|---|---|---|---|")
            for name, figure, target, met in table:
                print(f"| {name} | {figure} | {target} | {'yes' if met else 'no'} |")
        check_rows_are_documented(table)
    of_runs = f" in {len(runs)} runs" if len(runs) > 1 else ""
    for name, (count, cpus) in sets.items():
        where = f"on {count} CPUs ({cpus})"
        if have(f"grid-{name}.json"):
            grid_table(f"Workload grid {where}{of_runs}",
                       pooled_grid([f"{run}/grid-{name}.json" for run in runs]), 1.0)
        if have(f"grid-loaded-{name}.json"):
            grid_table(f"Workload grid {where} beside two busy processes{of_runs}",
                       pooled_grid([f"{run}/grid-loaded-{name}.json" for run in runs]), 0.9, False)
    for name, title in (("contended", "Contended"), ("contended-loaded", "Contended beside two busy processes")):
        if have(f"{name}.json"):
            runs_of = repetitions(f"{results}/{name}.json")
            if any("futex_waits" in benchmark for group in runs_of.values() for benchmark in group):
                contended_tables(f"{title}, on {sets['many'][0]} CPUs" if "many" in sets else title, runs_of)
            else:
                print(f"\n{title}: no futex counts (tracefs was not mounted), so no table.")


if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__)
        sys.exit(0 if len(sys.argv) > 1 else 2)
    unknown = [argument for argument in sys.argv[1:] if argument.startswith("-")]
    if unknown:
        print(f"report.py: unknown option {unknown[0]} (bench/report.py --help says what it takes)", file=sys.stderr)
        sys.exit(2)
    main(sys.argv[1:])

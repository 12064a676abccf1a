#!/usr/bin/env python3
"""Turns bench/run.sh's raw results into the tables in docs/performance.md.

Usage: bench/report.py RESULTS_DIR, where RESULTS_DIR holds
  bench.json             the uncontended, re-entry, suspend and sleep
                         benchmarks (medians of their repetitions),
  contended.json         the contended benchmarks, every repetition,
  contended-loaded.json  the same beside two busy processes,
  program.time, sleep.time                    from /usr/bin/time -v,
  program.callgrind.log, sleep.callgrind.log  from callgrind.

The contended repetitions are sorted by how many CPUs really ran the threads:
on a shared two-CPU host a varying share of them runs effectively on one,
where a lock never waits and both locks do alike, so a median over all of
them moves with that share. The per-item tables give each mode's medians
side by side for the section and std::mutex, so that a reader sees which
mode, and which cost, moved a ratio.
"""
import json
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
USAGE_COLUMNS = (
    ("M items/s", lambda benchmark: benchmark["items_per_second"] / 1e6),
    ("CPUs busy", lambda benchmark: benchmark["cpus_busy"]),
    ("CPU ns/item", lambda benchmark: benchmark["cpu_time"]),
    ("Kernel ns/item", lambda benchmark: benchmark["kernel_ns"]),
    ("Voluntary switches /1k items", per_1k("voluntary_switches")),
    ("Involuntary switches /1k items", per_1k("involuntary_switches")),
)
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
    print(f"\n{title}, {count} interleaved repetitions per benchmark. Each cell is the section's median, then "
          "`std::mutex`'s, and the ratio is the section's items per second over `std::mutex`'s. A repetition counts "
          f"as \"2 CPUs\" when its threads used at least {TWO_CPUS} s of CPU time per second of wall time, else as "
          "\"1 CPU\".\n")
    per_item_table(runs, False, USAGE_COLUMNS)
    print("\nFutex calls per 1,000 items, from the benchmarks that count them (counting "
          "slows every system call, hence their own throughput):\n")
    per_item_table(runs, True, FUTEX_COLUMNS)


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


def ratio_rows(timed, contended_runs):
    """The rows that compare two benchmarks: (label, ratio, figures, target)."""
    def real_time(name):
        return timed[name]["real_time"]

    def time_ratio(ours, theirs):
        return real_time(ours) / real_time(theirs), f"{real_time(ours):.1f} ns vs {real_time(theirs):.1f} ns"

    def throughput_ratio(threads):
        section, mutex = (statistics.median(benchmark["items_per_second"]
                                            for benchmark in contended_runs[contended(lock, threads)])
                          for lock in (SECTION, MUTEX))
        return section / mutex, f"{section / 1e6:.1f} vs {mutex / 1e6:.1f} M/s"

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
    for threads in THREADS:
        rows.append((f"Contended throughput, {threads} threads, vs `std::mutex`", *throughput_ratio(threads),
                     ">= 1.0"))
    rows.append(("Suspend+resume of a waiting thread vs semaphore ping-pong",
                 *time_ratio("BM_SuspendResume_RoundTrip/real_time", "BM_SemaphorePingPong_RoundTrip/real_time"),
                 "<= 2.0"))
    return rows


def summary_table(results, timed, contended_runs):
    """Every measure of the summary: (label, figure, target, met)."""
    table = []
    for name, ratio, figures, target in ratio_rows(timed, contended_runs):
        met = ratio <= float(target[3:]) if target.startswith("<=") else ratio >= float(target[3:])
        shown = f"{ratio:.2f}" if ratio >= 0.1 else f"{ratio:.4f}"
        table.append((name, f"{shown}x ({figures})", target, met))
    overshoot = timed["BM_Sleep1_Overshoot/iterations:500/real_time"]["overshoot_ms"]
    handover = {lock: timed[f"BM_{lock}_HandOverAfterCollision/iterations:200/manual_time"]
                for lock in ("CriticalSection", "StdMutex")}
    program_wall, program_peak = wall_seconds_and_peak_kib(results, "program")
    sleep_wall, sleep_peak = wall_seconds_and_peak_kib(results, "sleep")
    program_instructions, sleep_instructions = instructions(results, "program"), instructions(results, "sleep")
    table += [
        ("`Sleep(1)` overshoot", f"{overshoot:.3f} ms", "< 0.2 ms", overshoot < 0.2),
        ("Hand-over to a waiter after one collision (median, 90th percentile), vs `std::mutex`",
         f"{handover['CriticalSection']['median_us']:.0f} us, {handover['CriticalSection']['p90_us']:.0f} us vs "
         f"{handover['StdMutex']['median_us']:.0f} us, {handover['StdMutex']['p90_us']:.0f} us", "< 0.2 ms",
         handover["CriticalSection"]["median_us"] < 200),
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


def main(results):
    timed = medians(f"{results}/bench.json")
    contended_runs = repetitions(f"{results}/contended.json")
    loaded_runs = repetitions(f"{results}/contended-loaded.json")

    table = summary_table(results, timed, contended_runs)
    print("| Measure | Figure | Target | Met |")
    print("|---|---|---|---|")
    for name, figure, target, met in table:
        print(f"| {name} | {figure} | {target} | {'yes' if met else 'no'} |")

    contended_tables("Contended, per item", contended_runs)
    contended_tables("Contended beside two busy processes, per item", loaded_runs)
    check_rows_are_documented(table)


if __name__ == "__main__":
    main(sys.argv[1])

#!/usr/bin/env python3
"""Turns bench/run.sh's raw results into the table in docs/performance.md.

Usage: bench/report.py RESULTS_DIR, where RESULTS_DIR holds bench.json from
the micro-benchmarks, program.time and sleep.time from /usr/bin/time -v, and
program.callgrind.log and sleep.callgrind.log from callgrind.
"""
import json, re, sys
out = sys.argv[1]
bench = {b["run_name"]: b for b in json.load(open(f"{out}/bench.json"))["benchmarks"] if b.get("aggregate_name") == "median"}
def t(name): return bench[name]["real_time"]
def ips(name): return bench[name]["items_per_second"]
def ns(a, b): return t(a) / t(b), f"{t(a):.1f} ns vs {t(b):.1f} ns"
def mps(a, b): return ips(a) / ips(b), f"{ips(a) / 1e6:.1f} vs {ips(b) / 1e6:.1f} M/s"
rows = [
    ("Uncontended enter+leave vs `std::mutex`", *ns("BM_CriticalSection_Uncontended", "BM_StdMutex_Uncontended"), "<= 1.0"),
    ("Uncontended enter+leave vs pthread mutex", *ns("BM_CriticalSection_Uncontended", "BM_PthreadMutex_Uncontended"), "<= 1.0"),
    ("Uncontended enter+leave, second thread alive, vs `std::mutex`",
     *ns("BM_CriticalSection_UncontendedAmongThreads", "BM_StdMutex_UncontendedAmongThreads"), "<= 1.0"),
    ("Re-entry vs `std::recursive_mutex`", *ns("BM_CriticalSection_Reentry", "BM_StdRecursiveMutex_Reentry"), "<= 1.0"),
]
for n in (2, 4, 8):
    rows.append((f"Contended throughput, {n} threads, vs `std::mutex`",
                 *mps(f"BM_CriticalSection_Contended/real_time/threads:{n}", f"BM_StdMutex_Contended/real_time/threads:{n}"), ">= 1.0"))
rows.append(("Suspend+resume of a waiting thread vs semaphore ping-pong",
             *ns("BM_SuspendResume_RoundTrip/real_time", "BM_SemaphorePingPong_RoundTrip/real_time"), "<= 2.0"))
overshoot = bench["BM_Sleep1_Overshoot/iterations:500/real_time"]["overshoot_ms"]

def timefile(name):
    text = open(f"{out}/{name}.time").read()
    wall = re.search(r"Elapsed \(wall clock\) time.*: (?:(\d+):)?(\d+):([\d.]+)", text)
    seconds = int(wall.group(1) or 0) * 3600 + int(wall.group(2)) * 60 + float(wall.group(3))
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))
    return seconds, rss
def instructions(name):
    return int(re.search(r"Collected : (\d+)", open(f"{out}/{name}.callgrind.log").read()).group(1))
(pw, pr), (sw, sr) = timefile("program"), timefile("sleep")
pi, si = instructions("program"), instructions("sleep")

print("| Measure | Figure | Target | Met |")
print("|---|---|---|---|")
for name, ratio, figures, target in rows:
    ok = ratio <= float(target[3:]) if target.startswith("<=") else ratio >= float(target[3:])
    shown = f"{ratio:.2f}" if ratio >= 0.1 else f"{ratio:.4f}"
    print(f"| {name} | {shown}x ({figures}) | {target} | {'yes' if ok else 'no'} |")
print(f"| `Sleep(1)` overshoot | {overshoot:.3f} ms | < 0.2 ms | {'yes' if overshoot < 0.2 else 'no'} |")
print(f"| Whole run wall time vs `sleep 4` | {pw:.3f} s vs {sw:.3f} s (+{(pw - sw) * 1000:.0f} ms) | within 10 ms | {'yes' if pw - sw <= 0.010 else 'no'} |")
print(f"| Whole run peak memory vs `sleep 4` | {pr} KiB vs {sr} KiB | no more | {'yes' if pr <= sr else 'no'} |")
print(f"| Whole run instructions vs `sleep 4` | {pi:,} vs {si:,} | no more | {'yes' if pi <= si else 'no'} |")

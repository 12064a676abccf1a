// A workload grid for contended locks: threads that each loop taking the
// lock, working inside it for a while, releasing it and working outside it
// for a while, run for a fixed time per lock. A lock is any type with
// lock() and unlock(), so the section and its peers run the same loop.
//
// The grid has three shapes. In the first, every thread takes one lock and
// the data it guards is all the threads share. In the second, the work
// between sections also bumps a counter that every thread shares, as a
// statistics counter does, so that a lock's waiters meet another cache line
// on the move besides the lock's. In the third, each thread takes a lock of
// its own, the locks laid side by side in an array at their natural size:
// nobody ever waits, and what a lock costs there is its own instructions and
// the cache lines it shares with its neighbours.
//
// Each lock's run starts the threads itself and stops them after a fixed
// wall time, rather than letting Google Benchmark give every thread the same
// number of iterations: with a fixed count a starved thread only makes the
// run longer, while a fixed time shows it as a thread that got fewer items
// than the others. A run reports the items per second of all threads
// together, the slowest thread's share of the mean, the median and 99th
// percentile of the time from asking for the lock to holding it, and the
// CPUs the threads kept busy. One benchmark iteration, a repetition, runs
// every lock on its cell side by side. The same loop run with a lock that
// does nothing gives the bound that the work itself sets, against which a
// cell's locks can be told apart from its work.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace grid {

using Clock = std::chrono::steady_clock;

// Work that takes about a given time and that the compiler cannot remove or
// shorten: a chain of dependent multiplications whose value it must keep.
// Reading the clock instead would cost tens of nanoseconds per read on a
// virtual machine, as much as the shortest work itself.
class BusyWork {
    static double threadCpuNs()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
    }

public:
    static void run(std::uint64_t rounds)
    {
        std::uint64_t value = rounds;
        for (std::uint64_t i = 0; i < rounds; ++i) {
            value = value * 6364136223846793005u + 1442695040888963407u;
            benchmark::DoNotOptimize(value);
        }
    }

    // The rounds that take about nanoseconds, from one measurement per
    // process; the same count for every lock keeps their work the same.
    // The measurement reads the thread's own CPU clock, not the wall clock:
    // beside busy processes the calibrating thread is off its CPU part of
    // the time, and timed by the wall clock every item's work came out up to
    // half shorter than its label, in some processes and not in others.
    static std::uint64_t roundsFor(std::int64_t nanoseconds)
    {
        static const double roundsPerNs = [] {
            constexpr std::uint64_t kRounds = 20'000'000;
            double best = 0;
            // The fastest of a few, so that a slow spell does not skew it.
            for (int i = 0; i < 5; ++i) {
                const double start = threadCpuNs();
                run(kRounds);
                best = std::max(best, static_cast<double>(kRounds) / (threadCpuNs() - start));
            }
            return best;
        }();
        return static_cast<std::uint64_t>(
            std::llround(static_cast<double>(nanoseconds) * roundsPerNs));
    }
};

// What one thread did in a repetition.
struct ThreadResult {
    std::uint64_t items = 0;
    std::vector<std::uint32_t> acquireNs;  // the sampled times to acquire
    double cpuNs = 0;
    double kernelNs = 0;
};

inline double nanoseconds(const timeval &time)
{
    return static_cast<double>(time.tv_sec) * 1e9 + static_cast<double>(time.tv_usec) * 1e3;
}

// Each on a 128-byte block of its own: the CPU fetches cache lines in pairs,
// so a counter that shared a pair with the lock would favour some locks.
struct alignas(128) SharedCounter {
    std::uint64_t value = 0;
};

// What the threads share besides their work; see the opening comment.
enum class Shape {
    oneLock,
    sharedCounterOutside,
    lockPerThread,
};

// One cell of the grid: its shape, how many threads, and how long each item
// works inside and outside the lock.
struct Cell {
    Shape shape;
    int threads;
    std::int64_t insideNs;
    std::int64_t outsideNs;
};

// What one lock did on a cell in one repetition.
struct CellResult {
    double itemsPerSecond = 0;
    double slowestShare = 0;  // the slowest thread's items over the mean
    double p50Us = 0;         // time from asking for the lock to holding it
    double p99Us = 0;
    double cpusBusy = 0;  // CPU time of the threads per second of wall time
    double kernelNsPerItem = 0;
};

// Runs the loop on one lock for a fixed wall time.
template <class Lock>
CellResult measure(const Cell &cell)
{
    const int threads = cell.threads;
    const std::uint64_t inRounds = BusyWork::roundsFor(cell.insideNs);
    const std::uint64_t outRounds = BusyWork::roundsFor(cell.outsideNs);
    // Two clock reads cost some tens of nanoseconds, so short items time
    // only every few acquisitions, keeping the timing to a few percent of
    // the work; long ones time every one.
    const std::uint64_t samplePeriod =
        std::max<std::int64_t>(1, 2000 / (cell.insideNs + cell.outsideNs + 50));
    constexpr auto kDuration = std::chrono::milliseconds(250);
    constexpr std::size_t kMostSamples = 1u << 18;

    // The locks side by side, each at its natural size, the array on a
    // boundary of its own so that every lock type meets the same placements.
    const bool lockPerThread = cell.shape == Shape::lockPerThread;
    const std::size_t lockCount = lockPerThread ? static_cast<std::size_t>(threads) : 1;
    auto *locks =
        static_cast<Lock *>(::operator new(sizeof(Lock) * lockCount, std::align_val_t(128)));
    for (std::size_t i = 0; i < lockCount; ++i)
        new (locks + i) Lock();
    // The data each lock guards, and the second shape's statistics counter.
    std::vector<SharedCounter> guarded(lockCount);
    SharedCounter statistics;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::vector<ThreadResult> results(static_cast<std::size_t>(threads));
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            ThreadResult &result = results[static_cast<std::size_t>(t)];
            Lock *const lock = locks + (lockPerThread ? t : 0);
            std::uint64_t &counter = guarded[lockPerThread ? static_cast<std::size_t>(t) : 0].value;
            const bool bumpsStatistics = cell.shape == Shape::sharedCounterOutside;
            result.acquireNs.reserve(kMostSamples);
            ready.fetch_add(1);
            go.wait(false);
            rusage before{};
            getrusage(RUSAGE_THREAD, &before);
            std::uint64_t items = 0;
            std::uint64_t untilSample = samplePeriod;
            while (!stop.load(std::memory_order_relaxed)) {
                if (--untilSample == 0) {
                    untilSample = samplePeriod;
                    const auto asked = Clock::now();
                    lock->lock();
                    const auto held = Clock::now();
                    if (result.acquireNs.size() < kMostSamples)
                        result.acquireNs.push_back(static_cast<std::uint32_t>(
                            std::chrono::duration_cast<std::chrono::nanoseconds>(held - asked)
                                .count()));
                } else {
                    lock->lock();
                }
                // The data the lock guards, which every item writes inside
                // it: shared by all the threads but in the third shape.
                // Through atomic_ref, so that the bound without a lock
                // (workload_grid.cpp) races on it without undefined
                // behaviour; the relaxed load and store compile to the
                // same plain increment.
                std::atomic_ref<std::uint64_t> shared(counter);
                shared.store(shared.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
                BusyWork::run(inRounds);
                lock->unlock();
                if (bumpsStatistics)
                    std::atomic_ref<std::uint64_t>(statistics.value)
                        .fetch_add(1, std::memory_order_relaxed);
                BusyWork::run(outRounds);
                ++items;
            }
            rusage after{};
            getrusage(RUSAGE_THREAD, &after);
            result.items = items;
            result.cpuNs = nanoseconds(after.ru_utime) + nanoseconds(after.ru_stime) -
                           nanoseconds(before.ru_utime) - nanoseconds(before.ru_stime);
            result.kernelNs = nanoseconds(after.ru_stime) - nanoseconds(before.ru_stime);
        });
    }
    while (ready.load() != threads)
        std::this_thread::yield();
    const auto start = Clock::now();
    go.store(true);
    go.notify_all();
    std::this_thread::sleep_for(kDuration);
    stop.store(true);
    for (std::thread &worker : workers)
        worker.join();
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    benchmark::DoNotOptimize(guarded.data());
    benchmark::DoNotOptimize(statistics.value);
    for (std::size_t i = 0; i < lockCount; ++i)
        locks[i].~Lock();
    ::operator delete(locks, std::align_val_t(128));

    std::uint64_t items = 0;
    std::uint64_t fewest = UINT64_MAX;
    double cpuNs = 0;
    double kernelNs = 0;
    std::vector<std::uint32_t> samples;
    for (const ThreadResult &result : results) {
        items += result.items;
        fewest = std::min(fewest, result.items);
        cpuNs += result.cpuNs;
        kernelNs += result.kernelNs;
        samples.insert(samples.end(), result.acquireNs.begin(), result.acquireNs.end());
    }
    const auto quantileUs = [&samples](double q) {
        if (samples.empty())
            return 0.0;
        const auto at = samples.begin() +
                        static_cast<std::ptrdiff_t>(q * static_cast<double>(samples.size() - 1));
        std::nth_element(samples.begin(), at, samples.end());
        return *at / 1e3;
    };
    const double mean = static_cast<double>(items) / threads;
    CellResult result;
    result.itemsPerSecond = static_cast<double>(items) / elapsed.count();
    result.slowestShare = mean > 0 ? static_cast<double>(fewest) / mean : 0.0;
    result.p50Us = quantileUs(0.50);
    result.p99Us = quantileUs(0.99);
    result.cpusBusy = cpuNs / 1e9 / elapsed.count();
    result.kernelNsPerItem = items ? kernelNs / static_cast<double>(items) : 0.0;
    return result;
}

// A lock of the grid, by the name its counters carry.
struct Contender {
    const char *name;
    CellResult (*measure)(const Cell &);
};

// One repetition runs every contender on the cell, one after the other in
// an order shuffled anew each time, so that they meet the same spell of
// the shared host: how quickly its CPUs pass a cache line to each other
// changes by half from one spell to the next, which would otherwise decide
// a ratio more than the locks do. Arguments: threads, work inside in ns,
// work outside in ns. Each contender's figures are counters named after
// it, e.g. "Section_items_per_second".
template <std::size_t N>
void runSideBySide(benchmark::State &state, Shape shape, const Contender (&contenders)[N])
{
    const Cell cell{shape, static_cast<int>(state.range(0)), state.range(1), state.range(2)};
    static std::minstd_rand shuffler{20261216};
    std::array<std::size_t, N> order;
    for (std::size_t i = 0; i < N; ++i)
        order[i] = i;
    for (auto _ : state) {
        std::shuffle(order.begin(), order.end(), shuffler);
        const auto start = Clock::now();
        for (const std::size_t index : order) {
            const Contender &contender = contenders[index];
            const CellResult result = contender.measure(cell);
            const std::string name = contender.name;
            state.counters[name + "_items_per_second"] = result.itemsPerSecond;
            state.counters[name + "_slowest_share"] = result.slowestShare;
            state.counters[name + "_p50_us"] = result.p50Us;
            state.counters[name + "_p99_us"] = result.p99Us;
            state.counters[name + "_cpus_busy"] = result.cpusBusy;
            state.counters[name + "_kernel_ns_per_item"] = result.kernelNsPerItem;
        }
        const std::chrono::duration<double> elapsed = Clock::now() - start;
        state.SetIterationTime(elapsed.count());
    }
}

// The cells of each shape, each a number of threads and the work inside and
// outside in nanoseconds. Thread counts that are not powers of two meet the
// CPU counts unevenly, and 16 threads outnumber both CPU sets of
// bench/run.sh; 20 / 200 is the shortest stay with the shortest gap that
// still leaves the lock room to matter.
struct CellArgs {
    std::int64_t threads;
    std::int64_t insideNs;
    std::int64_t outsideNs;
};

inline void applyCells(benchmark::internal::Benchmark *benchmark,
                       std::initializer_list<CellArgs> cells)
{
    for (const CellArgs &cell : cells)
        benchmark->Args({cell.threads, cell.insideNs, cell.outsideNs});
    benchmark->ArgNames({"threads", "in", "out"})->Iterations(1)->UseManualTime();
}

inline void oneLockCells(benchmark::internal::Benchmark *benchmark)
{
    applyCells(benchmark, {{2, 20, 200},
                           {2, 50, 0},
                           {2, 50, 500},
                           {2, 1000, 1000},
                           {2, 10000, 10000},
                           {3, 50, 500},
                           {3, 200, 2000},
                           {4, 50, 500},
                           {4, 1000, 1000},
                           {4, 1000, 20000},
                           {4, 10000, 10000},
                           {6, 20, 200},
                           {6, 50, 5000},
                           {8, 50, 0},
                           {8, 50, 500},
                           {8, 1000, 1000},
                           {12, 300, 3000},
                           {16, 20, 200},
                           {16, 100, 1000}});
}

// Where the lock changes hands often enough for the counter's line to meet
// the lock's on the move.
inline void sharedCounterOutsideCells(benchmark::internal::Benchmark *benchmark)
{
    applyCells(benchmark, {{2, 50, 500}, {4, 1000, 1000}, {8, 50, 500}, {8, 1000, 1000}});
}

// Short work, so that what the locks' neighbours cost is not lost in it. Two
// threads, whose locks share a cache line and who run side by side on any
// machine with two CPUs or more: with more threads than CPUs, which of them
// the scheduler runs together, and so how often neighbours meet, changes
// from one lock's run to the next and decides the run more than the lock.
inline void lockPerThreadCells(benchmark::internal::Benchmark *benchmark)
{
    applyCells(benchmark, {{2, 50, 0}, {2, 50, 500}});
}

}  // namespace grid

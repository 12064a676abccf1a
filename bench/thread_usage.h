// What one benchmark thread spent while it ran its loop, beyond wall time:
// CPU time in user and kernel mode and context switches, read from
// getrusage(RUSAGE_THREAD), and on request its futex calls, counted in the
// kernel through the futex syscall's tracepoints. A contended lock's items
// per second alone cannot say whether both CPUs ran the threads or why one
// lock lost to another; these figures can, and reading them touches neither
// the layer nor the lock under test.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <array>

enum class FutexCalls { NotCounted, Counted };

class ThreadUsage {
public:
    // Starts measuring the calling thread.
    explicit ThreadUsage(FutexCalls futexCalls);
    ~ThreadUsage();
    ThreadUsage(const ThreadUsage &) = delete;
    ThreadUsage &operator=(const ThreadUsage &) = delete;

    // Adds what the calling thread spent since construction to the state's
    // counters, per item. Google Benchmark sums a counter over the threads
    // and divides it by the iterations of all threads together, so each
    // counter reads as the whole benchmark's cost per item.
    void report(benchmark::State &state) const;

private:
    rusage start_{};
    // Futex waits, wakes, waits that returned at once because the word had
    // changed (EAGAIN), wakes that woke a waiter, and naps (the waits that no
    // wake ends); -1 when not counted.
    std::array<int, 5> futexEvents_{-1, -1, -1, -1, -1};
};

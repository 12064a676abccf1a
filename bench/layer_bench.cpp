// The layer against the platform primitives it stands on, measured side by
// side in one run so that ratios between them mean something on a noisy,
// shared machine. bench/report.py turns the JSON output into the ratios.
#include <windows.h>

#include "adaptive_mutex.h"
#include "thread_usage.h"

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

void BM_CriticalSection_Uncontended(benchmark::State &state)
{
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    for (auto _ : state) {
        EnterCriticalSection(&section);
        LeaveCriticalSection(&section);
    }
}
BENCHMARK(BM_CriticalSection_Uncontended);

void BM_StdMutex_Uncontended(benchmark::State &state)
{
    std::mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
    }
}
BENCHMARK(BM_StdMutex_Uncontended);

void BM_PthreadMutex_Uncontended(benchmark::State &state)
{
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    for (auto _ : state) {
        pthread_mutex_lock(&mutex);
        pthread_mutex_unlock(&mutex);
    }
}
BENCHMARK(BM_PthreadMutex_Uncontended);

void BM_CriticalSection_Reentry(benchmark::State &state)
{
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    for (auto _ : state) {
        EnterCriticalSection(&section);
        LeaveCriticalSection(&section);
    }
    LeaveCriticalSection(&section);
}
BENCHMARK(BM_CriticalSection_Reentry);

void BM_StdRecursiveMutex_Reentry(benchmark::State &state)
{
    std::recursive_mutex mutex;
    mutex.lock();
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
    }
    mutex.unlock();
}
BENCHMARK(BM_StdRecursiveMutex_Reentry);

// A short critical section and a little work outside it, per item.
void workOutside()
{
    for (int i = 0; i < 20; ++i) {
        int x = i;
        benchmark::DoNotOptimize(x);
    }
}

// Each on a 128-byte block of its own: the CPU fetches cache lines in pairs,
// so a counter that shared a pair with one lock and not the other would
// favour that lock.
alignas(128) CRITICAL_SECTION contendedSection;
alignas(128) std::mutex contendedMutex;
alignas(128) long contendedCounter = 0;

// One thread's share of a contended benchmark that counts the futex calls
// per item: a short critical section and a little work outside it. The
// workload grid (workload_grid.h) measures throughput, fairness and latency;
// these say what each lock asks of the kernel for it (see thread_usage.h).
template <typename Lock, typename Unlock>
void runContended(benchmark::State &state, Lock lock, Unlock unlock)
{
    const ThreadUsage usage(FutexCalls::Counted);
    for (auto _ : state) {
        lock();
        ++contendedCounter;
        unlock();
        workOutside();
    }
    usage.report(state);
    state.SetItemsProcessed(state.iterations());
}

// Counting slows every system call a little (see thread_usage.cpp), so these
// give the calls per item, and the grid the throughput.
void BM_CriticalSection_ContendedFutexCounted(benchmark::State &state)
{
    if (state.thread_index() == 0)
        InitializeCriticalSection(&contendedSection);
    runContended(
        state, [] { EnterCriticalSection(&contendedSection); },
        [] { LeaveCriticalSection(&contendedSection); });
}
BENCHMARK(BM_CriticalSection_ContendedFutexCounted)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

void BM_StdMutex_ContendedFutexCounted(benchmark::State &state)
{
    runContended(
        state, [] { contendedMutex.lock(); }, [] { contendedMutex.unlock(); });
}
BENCHMARK(BM_StdMutex_ContendedFutexCounted)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// Suspends and resumes a thread that waits for a section the benchmark holds.
void BM_SuspendResume_RoundTrip(benchmark::State &state)
{
    static CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    HANDLE waiter = CreateThread(
        nullptr, 0,
        [](LPVOID) -> DWORD {
            EnterCriticalSection(&section);
            LeaveCriticalSection(&section);
            return 0;
        },
        nullptr, 0, nullptr);
    // Lets it reach its wait; a suspension works anywhere, but this one is
    // about the wait.
    Sleep(50);
    for (auto _ : state) {
        SuspendThread(waiter);
        ResumeThread(waiter);
    }
    LeaveCriticalSection(&section);
    WaitForSingleObject(waiter, INFINITE);
    CloseHandle(waiter);
}
BENCHMARK(BM_SuspendResume_RoundTrip)->UseRealTime();

// The floor for any handshake between two threads: one post and one wait
// each way.
void BM_SemaphorePingPong_RoundTrip(benchmark::State &state)
{
    sem_t ping;
    sem_t pong;
    sem_init(&ping, 0, 0);
    sem_init(&pong, 0, 0);
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        for (;;) {
            sem_wait(&ping);
            if (stop)
                return;
            sem_post(&pong);
        }
    });
    for (auto _ : state) {
        sem_post(&ping);
        sem_wait(&pong);
    }
    stop = true;
    sem_post(&ping);
    partner.join();
    sem_destroy(&ping);
    sem_destroy(&pong);
}
BENCHMARK(BM_SemaphorePingPong_RoundTrip)->UseRealTime();

void BM_Sleep1_Overshoot(benchmark::State &state)
{
    double overshootMs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        Sleep(1);
        overshootMs +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count() -
            1.0;
    }
    state.counters["overshoot_ms"] = overshootMs / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Sleep1_Overshoot)->Iterations(500)->UseRealTime();

// The price of a collision: how long after the owner leaves a waiter that
// collided once gets in. The owner holds the lock until the waiter has begun
// to enter and 20 microseconds more, so the waiter is napping or asleep when
// the owner leaves; between trials both threads rest for 2 ms, so that every
// collision comes after a quiet spell. Reports the median and the 90th
// percentile of the delays.
template <typename Lock, typename Unlock>
void runHandOver(benchmark::State &state, Lock lock, Unlock unlock)
{
    using Clock = std::chrono::steady_clock;
    std::atomic<int> go{0};
    std::atomic<int> entering{0};
    std::atomic<int> done{0};
    Clock::time_point enteredAt;
    std::thread waiter([&] {
        for (int seen = 0;;) {
            go.wait(seen);
            seen = go.load();
            if (seen < 0)
                return;
            entering.store(seen);
            lock();
            enteredAt = Clock::now();
            unlock();
            done.store(seen);
            done.notify_one();
        }
    });
    std::vector<double> delaysUs;
    int trial = 0;
    for (auto _ : state) {
        ++trial;
        lock();
        go.store(trial);
        go.notify_one();
        while (entering.load() != trial) {
        }
        const auto held = Clock::now() + std::chrono::microseconds(20);
        while (Clock::now() < held) {
        }
        const auto released = Clock::now();
        unlock();
        for (int last; (last = done.load()) != trial;)
            done.wait(last);
        const std::chrono::duration<double, std::micro> delay = enteredAt - released;
        delaysUs.push_back(delay.count());
        state.SetIterationTime(std::chrono::duration<double>(delay).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    go.store(-1);
    go.notify_one();
    waiter.join();
    std::sort(delaysUs.begin(), delaysUs.end());
    state.counters["median_us"] = delaysUs[delaysUs.size() / 2];
    state.counters["p90_us"] = delaysUs[delaysUs.size() * 9 / 10];
}

void BM_CriticalSection_HandOverAfterCollision(benchmark::State &state)
{
    static CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    runHandOver(
        state, [] { EnterCriticalSection(&section); }, [] { LeaveCriticalSection(&section); });
}
BENCHMARK(BM_CriticalSection_HandOverAfterCollision)->Iterations(200)->UseManualTime();

void BM_StdMutex_HandOverAfterCollision(benchmark::State &state)
{
    static std::mutex mutex;
    runHandOver(
        state, [] { mutex.lock(); }, [] { mutex.unlock(); });
}
BENCHMARK(BM_StdMutex_HandOverAfterCollision)->Iterations(200)->UseManualTime();

void BM_AdaptiveMutex_HandOverAfterCollision(benchmark::State &state)
{
    static AdaptiveMutex mutex;
    runHandOver(
        state, [] { mutex.lock(); }, [] { mutex.unlock(); });
}
BENCHMARK(BM_AdaptiveMutex_HandOverAfterCollision)->Iterations(200)->UseManualTime();

// glibc's mutexes, and the layer's sections alike, skip their atomic
// instructions while the process has a single thread, as the uncontended
// pair above runs. These measure the same pair with a second thread alive
// (asleep), which is what a section costs once the run has started thread B.
class SleepingCompanion {
public:
    SleepingCompanion()
    {
        sem_init(&wake_, 0, 0);
        thread_ = std::thread([this] { sem_wait(&wake_); });
    }
    ~SleepingCompanion()
    {
        sem_post(&wake_);
        thread_.join();
        sem_destroy(&wake_);
    }

private:
    sem_t wake_;
    std::thread thread_;
};

void BM_CriticalSection_UncontendedAmongThreads(benchmark::State &state)
{
    SleepingCompanion companion;
    BM_CriticalSection_Uncontended(state);
}
BENCHMARK(BM_CriticalSection_UncontendedAmongThreads);

void BM_StdMutex_UncontendedAmongThreads(benchmark::State &state)
{
    SleepingCompanion companion;
    BM_StdMutex_Uncontended(state);
}
BENCHMARK(BM_StdMutex_UncontendedAmongThreads);

}  // namespace

BENCHMARK_MAIN();

// Stress: suspensions at random moments against threads that enter and leave
// a section, sleep, wait, end, or suspend each other. Each test runs for a
// bounded number of rounds and a bounded time, and fails rather than hangs.
#include "support.h"
#include "win32_posix_test_hooks.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using test::Clock;
using test::elapsedMs;
using test::eventually;
using test::kRefused;
using test::reachesAWait;
using test::TestThread;

// Every run does at least the minimum of rounds, however loaded the machine,
// so that a pass always means the same amount of stress; beyond it, rounds
// end at whichever limit comes first, so that slow builds (qemu, sanitizers)
// stay within seconds.
struct Budget {
    int minRounds;
    int maxRounds;
    std::chrono::milliseconds time;
    Clock::time_point start = Clock::now();
    bool allows(int round) const
    {
        return round < minRounds || (round < maxRounds && Clock::now() - start < time);
    }
};

// One round of an allocating thread's work: blocks of assorted sizes, most
// too large for the per-thread cache, so that each takes the arena's lock,
// freed again at once.
void allocateAndFreeARound(std::mt19937 &random)
{
    void *blocks[8];
    for (void *&block : blocks)
        block = std::malloc(2048 + random() % 60000);
    for (void *block : blocks)
        std::free(block);
}

TEST(Stress, SuspendedWorkersLoseNoUpdateAndStandStill)
{
    SKIP_WHERE_SIGNALS_BREAK_TLS();
    constexpr int kWorkers = 3;
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    long shared = 0;  // only the section protects it
    std::atomic<long> progress[kWorkers] = {};
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<TestThread>> workers;
    workers.reserve(kWorkers);
    for (int w = 0; w < kWorkers; ++w) {
        workers.push_back(std::make_unique<TestThread>([&, w] {
            while (!stop) {
                EnterCriticalSection(&section);
                EnterCriticalSection(&section);
                ++shared;
                progress[w].fetch_add(1);
                LeaveCriticalSection(&section);
                LeaveCriticalSection(&section);
            }
        }));
    }

    std::mt19937 random(12345);
    const Budget budget{200, 3000, std::chrono::milliseconds(3000)};
    for (int round = 0; budget.allows(round); ++round) {
        const int w = static_cast<int>(random() % kWorkers);
        const DWORD depth = 1 + random() % 3;
        const HANDLE handle = workers[w]->handle();
        for (DWORD d = 0; d < depth; ++d)
            ASSERT_EQ(SuspendThread(handle), d);
        const long frozen = progress[w];
        for (int i = 0; i < 20; ++i)
            std::this_thread::yield();
        ASSERT_EQ(progress[w], frozen) << "worker " << w << " moved while suspended";
        for (DWORD d = depth; d > 0; --d)
            ASSERT_EQ(ResumeThread(handle), d);
    }
    stop = true;
    for (auto &worker : workers)
        EXPECT_TRUE(worker->ends()) << "a worker never ended";
    long total = 0;
    for (auto &p : progress)
        total += p;
    EXPECT_EQ(shared, total) << "updates were lost";

    TestThread checker([&] {
        EnterCriticalSection(&section);
        LeaveCriticalSection(&section);
    });
    EXPECT_TRUE(checker.ends()) << "the section was left taken";
}

// The run's own situation, many times over and with more waiters: threads
// wait for a held section, some are suspended (some more than once) inside
// that wait, and the section is released. Only the others may take it; each
// suspended one takes it only once resumed, whatever order the resumes come
// in. Every thread is suspended only while it is known to be waiting, so the
// suspender's wake stops it; but a waiter that a loaded machine leaves off
// every processor until the suspender gives up on the wake is sent the
// signal, which qemu-i386 mishandles, so this skips there.
TEST(Stress, SuspendedSectionWaitersEnterOnlyOnceResumed)
{
    SKIP_WHERE_SIGNALS_BREAK_TLS();
    constexpr int kWaiters = 4;
    std::mt19937 random(777);
    const Budget budget{20, 300, std::chrono::milliseconds(3000)};
    for (int round = 0; budget.allows(round); ++round) {
        CRITICAL_SECTION section;
        InitializeCriticalSection(&section);
        EnterCriticalSection(&section);
        long shared = 0;
        std::atomic<bool> entered[kWaiters] = {};
        std::vector<std::unique_ptr<TestThread>> waiters;
        waiters.reserve(kWaiters);
        for (int w = 0; w < kWaiters; ++w) {
            waiters.push_back(std::make_unique<TestThread>([&, w] {
                EnterCriticalSection(&section);
                ++shared;
                entered[w] = true;
                LeaveCriticalSection(&section);
            }));
        }
        for (auto &waiter : waiters)
            ASSERT_TRUE(reachesAWait(*waiter)) << "round " << round;

        DWORD depth[kWaiters];
        for (int w = 0; w < kWaiters; ++w) {
            depth[w] = random() % 3;  // 0: left running
            for (DWORD d = 0; d < depth[w]; ++d)
                ASSERT_EQ(SuspendThread(waiters[w]->handle()), d);
        }
        LeaveCriticalSection(&section);

        for (int w = 0; w < kWaiters; ++w) {
            if (depth[w] == 0) {
                ASSERT_TRUE(waiters[w]->ends())
                    << "round " << round << ": a running waiter never got the section";
            }
        }
        // The section is free although waiters are suspended in front of it,
        // just as the run's thread A finds it.
        TestThread taker([&] {
            EnterCriticalSection(&section);
            LeaveCriticalSection(&section);
        });
        ASSERT_TRUE(taker.ends()) << "round " << round
                                  << ": a suspended waiter was given the section";
        std::vector<int> order;
        for (int w = 0; w < kWaiters; ++w) {
            if (depth[w] > 0)
                order.push_back(w);
        }
        std::shuffle(order.begin(), order.end(), random);
        for (int w : order) {
            for (int other : order)
                EXPECT_FALSE(depth[other] > 0 && entered[other])
                    << "round " << round << ": entered while suspended";
            for (DWORD d = depth[w]; d > 0; --d)
                ASSERT_EQ(ResumeThread(waiters[w]->handle()), d);
            depth[w] = 0;
            ASSERT_TRUE(waiters[w]->ends())
                << "round " << round << ": a resumed waiter never got the section";
        }
        EXPECT_EQ(shared, kWaiters);
        EnterCriticalSection(&section);  // at once, or the section was left taken
        LeaveCriticalSection(&section);
    }
}

// Threads in the layer's own waits, suspended and resumed at random: every
// sleep still lasts its full time and every wait still gives its answer.
TEST(Stress, SuspendedSleepersAndWaitersKeepTheirResults)
{
    // Between two waits a thread runs its own code, and a suspension that
    // lands there is a signal.
    SKIP_WHERE_SIGNALS_BREAK_TLS();
    std::atomic<bool> stopAwaited{false};
    // Sleeps rather than spins, and without a limit of its own: on a slow
    // build the rounds below may take longer than a handshake's patience.
    TestThread awaited([&] {
        while (!stopAwaited)
            Sleep(1);
    });
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<int> completed{0};
    std::vector<std::unique_ptr<TestThread>> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
        threads.push_back(std::make_unique<TestThread>([&, t] {
            while (!stop) {
                const DWORD ms = 5 + 5 * t;
                const auto start = Clock::now();
                const bool ok = t % 2 == 0
                                    ? (Sleep(ms), true)
                                    : WaitForSingleObject(awaited.handle(), ms) == WAIT_TIMEOUT;
                if (!ok || elapsedMs(start) < ms)
                    ++failures;
                ++completed;
            }
        }));
    }
    std::mt19937 random(54321);
    const Budget budget{100, 2000, std::chrono::milliseconds(2000)};
    for (int round = 0; budget.allows(round); ++round) {
        const HANDLE handle = threads[random() % threads.size()]->handle();
        ASSERT_EQ(SuspendThread(handle), 0u);
        if (random() % 4 == 0)
            Sleep(1);
        ASSERT_EQ(ResumeThread(handle), 1u);
    }
    stop = true;
    threads.clear();
    EXPECT_EQ(failures, 0);
    EXPECT_GT(completed, 0);

    // A waiter suspended when the awaited thread ends still sees the end.
    TestThread waiter(
        [&] { EXPECT_EQ(WaitForSingleObject(awaited.handle(), INFINITE), WAIT_OBJECT_0); });
    ASSERT_EQ(SuspendThread(waiter.handle()), 0u);
    stopAwaited = true;
    ASSERT_TRUE(awaited.ends());
    ASSERT_EQ(ResumeThread(waiter.handle()), 1u);
    EXPECT_TRUE(waiter.ends());
}

TEST(Stress, SuspendAndResumeRaceTheTargetsEnd)
{
    SKIP_WHERE_SIGNALS_BREAK_TLS();
    const Budget budget{50, 400, std::chrono::milliseconds(3000)};
    for (int round = 0; budget.allows(round); ++round) {
        HANDLE thread = CreateThread(nullptr, 0, test::returnAtOnce, nullptr, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        const DWORD suspended = SuspendThread(thread);
        if (suspended != kRefused) {
            // Caught before its end: it must not end while suspended.
            ASSERT_EQ(suspended, 0u);
            ASSERT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT) << "ended while suspended";
            ASSERT_EQ(ResumeThread(thread), 1u);
        }
        ASSERT_EQ(WaitForSingleObject(thread, test::kPatienceMs), WAIT_OBJECT_0);
        ASSERT_EQ(SuspendThread(thread), kRefused);
        ASSERT_EQ(ResumeThread(thread), 0u);
        ASSERT_TRUE(CloseHandle(thread));
        test::expectRefusedByEveryCall(thread);
        ASSERT_FALSE(::testing::Test::HasFailure()) << "round " << round;
    }
}

// Two threads suspend each other at the same moment. Whichever way the calls
// interleave, each thread is suspended exactly once, a third thread can still
// resume both, and both calls then return the previous count, 0: neither
// thread is left stopped while holding something the other calls need.
TEST(Stress, ThreadsSuspendingEachOtherCanBothBeResumed)
{
    SKIP_WHERE_SIGNALS_BREAK_TLS();
    const Budget budget{20, 200, std::chrono::milliseconds(3000)};
    for (int round = 0; budget.allows(round); ++round) {
        std::atomic<HANDLE> handles[2] = {};
        std::atomic<int> ready{0};
        std::atomic<bool> release{false};
        std::atomic<DWORD> results[2] = {kRefused, kRefused};
        auto body = [&](int self) {
            ASSERT_TRUE(eventually([&] { return handles[0] && handles[1]; }));
            ++ready;
            while (ready < 2) {
            }
            results[self] = SuspendThread(handles[1 - self]);
            // Stay alive, so that the other call always finds its target.
            ASSERT_TRUE(eventually([&] { return release.load(); }));
        };
        TestThread first([&] { body(0); });
        TestThread second([&] { body(1); });
        handles[0] = first.handle();
        handles[1] = second.handle();
        // A thread stopped before it made its own call makes it only once
        // resumed, so the two counts may reach 1 in either order.
        bool resumed[2] = {false, false};
        ASSERT_TRUE(eventually([&] {
            for (int t = 0; t < 2; ++t) {
                if (!resumed[t])
                    resumed[t] = ResumeThread(handles[t]) == 1;
            }
            return resumed[0] && resumed[1];
        })) << "round "
            << round;
        ASSERT_TRUE(eventually([&] { return results[0] != kRefused && results[1] != kRefused; }));
        EXPECT_EQ(results[0], 0u);
        EXPECT_EQ(results[1], 0u);
        release = true;
    }
}

// Several controllers suspend and resume one thread: the count stays exact,
// the thread stands still whenever it is suspended, and it runs again at the
// end.
TEST(Stress, ManyThreadsSuspendAndResumeOneTarget)
{
    SKIP_WHERE_SIGNALS_BREAK_TLS();
    test::BusyThread target;
    constexpr int kControllers = 3;
    std::atomic<int> errors{0};
    {
        std::vector<std::unique_ptr<TestThread>> controllers;
        controllers.reserve(kControllers);
        for (int c = 0; c < kControllers; ++c) {
            controllers.push_back(std::make_unique<TestThread>([&] {
                const Budget budget{50, 500, std::chrono::milliseconds(2000)};
                for (int round = 0; budget.allows(round); ++round) {
                    const DWORD before = SuspendThread(target.handle());
                    const long frozen = target.count();
                    std::this_thread::yield();
                    const long later = target.count();
                    const DWORD after = ResumeThread(target.handle());
                    if (before >= kControllers || after < 1 || after > kControllers ||
                        later != frozen)
                        ++errors;
                }
            }));
        }
    }
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(ResumeThread(target.handle()), 0u) << "the count did not return to zero";
    EXPECT_TRUE(target.moves()) << "the target did not run again";
}

// "Suspend every other thread, one after another, then resume them all",
// over threads that allocate, free, create threads and wait. With one arena
// every allocation too large for the per-thread cache takes one lock, so an
// allocator is often stopped holding it while a creator, suspended next, is
// inside CreateThread's deferral zone waiting for it (pthread_create
// allocates the new thread's TLS): the suspender must still get through every
// call. Between the first suspension and the last resume the suspender itself
// allocates nothing and reports nothing, since a stopped thread may hold the
// allocator's lock.
TEST(Stress, SuspendingAllThreadsInTurnNeverHangsTheSuspender)
{
    SKIP_WHERE_SIGNALS_BREAK_TLS();
    mallopt(M_ARENA_MAX, 1);
    constexpr int kAllocators = 2;
    constexpr int kCreators = 2;
    std::atomic<bool> stop{false};
    std::atomic<long> progress{0};
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    std::vector<std::unique_ptr<TestThread>> workers;  // allocators first: they are suspended first
    workers.reserve(kAllocators + kCreators);
    for (int w = 0; w < kAllocators; ++w) {
        workers.push_back(std::make_unique<TestThread>([&, w] {
            std::mt19937 random(static_cast<unsigned>(w));
            while (!stop) {
                allocateAndFreeARound(random);
                progress.fetch_add(1);
            }
        }));
    }
    for (int w = 0; w < kCreators; ++w) {
        workers.push_back(std::make_unique<TestThread>([&, w] {
            std::mt19937 random(static_cast<unsigned>(100 + w));
            while (!stop) {
                const HANDLE child =
                    CreateThread(nullptr, 0, test::returnAtOnce, nullptr, 0, nullptr);
                if (child != nullptr) {
                    WaitForSingleObject(child, INFINITE);
                    CloseHandle(child);
                }
                if (random() % 8 == 0) {
                    EnterCriticalSection(&section);
                    Sleep(random() % 2);
                    LeaveCriticalSection(&section);
                }
                progress.fetch_add(1);
            }
        }));
    }

    std::atomic<int> wrongCounts{0};
    const Budget budget{100, 2000, std::chrono::milliseconds(3000)};
    for (int round = 0; budget.allows(round); ++round) {
        for (auto &worker : workers) {
            if (SuspendThread(worker->handle()) != 0)
                wrongCounts.fetch_add(1);
        }
        for (auto &worker : workers) {
            if (ResumeThread(worker->handle()) != 1)
                wrongCounts.fetch_add(1);
        }
        const long before = progress;
        ASSERT_TRUE(eventually([&] { return progress != before; }))
            << "round " << round << ": nothing moved";
    }
    stop = true;
    workers.clear();
    EXPECT_EQ(wrongCounts, 0);
}

}  // namespace

// Threads that create threads while others suspend them and then create
// threads of their own. A creator stopped anywhere inside CreateThread must
// hold nothing that its suspender's CreateThread needs, or the suspender
// waits for ever and never resumes it. The allocator's lock is the one most
// often at stake: with one arena, and threads that allocate and free blocks
// too large for the per-thread cache, every allocation of CreateThread's
// takes it and holds it long enough for a suspension to land there. This
// thread watches the storm, and should it stop moving resumes every
// creator, so that such a fault fails the test instead of hanging it.
TEST(Stress, ThreadsSuspendedInsideCreateThreadHoldNothingTheirSuspendersNeed)
{
    SKIP_WHERE_SIGNALS_BREAK_TLS();
    mallopt(M_ARENA_MAX, 1);
    constexpr int kCreators = 6;
    constexpr int kSuspenders = 3;
    constexpr int kAllocators = 2;
    // A round takes a millisecond or so, and a suspension that waits out a
    // stop it cannot see takes at most a second: nothing correct stalls this
    // long.
    constexpr auto kStall = std::chrono::seconds(5);
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<TestThread>> workers;  // never suspended
    workers.reserve(kCreators + kAllocators);
    for (int c = 0; c < kCreators; ++c) {
        workers.push_back(std::make_unique<TestThread>([&] {
            while (!stop) {
                const HANDLE child =
                    CreateThread(nullptr, 0, test::returnAtOnce, nullptr, 0, nullptr);
                if (child != nullptr) {
                    WaitForSingleObject(child, INFINITE);
                    CloseHandle(child);
                }
            }
        }));
    }
    for (int a = 0; a < kAllocators; ++a) {
        workers.push_back(std::make_unique<TestThread>([&, a] {
            std::mt19937 random(static_cast<unsigned>(a));
            while (!stop)
                allocateAndFreeARound(random);
        }));
    }

    std::atomic<long> rounds{0};
    std::atomic<int> failures{0}, suspendersDone{0};
    std::vector<std::unique_ptr<TestThread>> suspenders;
    suspenders.reserve(kSuspenders);
    for (int s = 0; s < kSuspenders; ++s) {
        suspenders.push_back(std::make_unique<TestThread>([&, s] {
            std::mt19937 random(static_cast<unsigned>(31 + s));
            const Budget budget{200, 100000, std::chrono::milliseconds(4000)};
            for (int round = 0; budget.allows(round); ++round) {
                const HANDLE creator = workers[random() % kCreators]->handle();
                if (SuspendThread(creator) == kRefused)
                    ++failures;
                const HANDLE child =
                    CreateThread(nullptr, 0, test::returnAtOnce, nullptr, 0, nullptr);
                if (child == nullptr || WaitForSingleObject(child, INFINITE) != WAIT_OBJECT_0)
                    ++failures;
                if (child != nullptr)
                    CloseHandle(child);
                if (ResumeThread(creator) == kRefused)
                    ++failures;
                rounds.fetch_add(1);
            }
            ++suspendersDone;
        }));
    }

    bool hung = false;
    long seen = -1;
    auto movedAt = Clock::now();
    while (suspendersDone < kSuspenders) {
        Sleep(20);
        if (const long now = rounds; now != seen) {
            seen = now;
            movedAt = Clock::now();
        } else if (Clock::now() - movedAt > kStall) {
            // Every creator that a suspender may have stopped goes on, and
            // lets go of whatever it held.
            hung = true;
            for (int c = 0; c < kCreators; ++c) {
                for (int s = 0; s < kSuspenders; ++s)
                    ResumeThread(workers[c]->handle());
            }
            movedAt = Clock::now();
        }
    }
    suspenders.clear();
    stop = true;
    workers.clear();
    EXPECT_FALSE(hung) << "the storm stood still until the creators were resumed, after " << seen
                       << " rounds";
    EXPECT_EQ(failures, 0);
}

// The layer built with the hand-off release: leaving a section gives it to the
// thread that has waited longest, suspended or not. It exists to show the run
// that hangs, so these tests prove that it really hands off, in order, and
// touches nothing of a section once it is handed over. The release to a
// suspended waiter is in release_policy_test.cpp.
#include "support.h"
#include "win32_posix_test_hooks.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using test::reachesAWait;
using test::TestThread;

class HandOffSection : public test::SectionTest {};

// The waiters' order is the order of their tickets, whatever order they
// sleep in on the futex. A waiter that is suspended and resumed while it
// waits goes back to sleep behind the others, so a release that woke only the
// first sleeper would wake a waiter whose turn it is not, and the one whose
// turn it is would sleep on.
struct OrderCase {
    const char *name;
    bool firstSuspendedAndResumed;  // while waiting, before the release
};

class HandOffOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(HandOffOrder, ServesWaitersInTheOrderTheyCame)
{
    constexpr int kWaiters = 4;
    // On the heap, so that a failure can leave it to waiters that never end.
    struct Shared {
        CRITICAL_SECTION section;
        std::mutex orderMutex;
        std::vector<int> order;
        std::atomic<int> finished{0};
    };
    auto shared = std::make_unique<Shared>();
    InitializeCriticalSection(&shared->section);
    EnterCriticalSection(&shared->section);
    auto threads = std::make_unique<std::vector<std::unique_ptr<TestThread>>>();
    threads->reserve(kWaiters);
    for (int id = 0; id < kWaiters; ++id) {
        threads->push_back(std::make_unique<TestThread>([s = shared.get(), id] {
            EnterCriticalSection(&s->section);
            {
                std::lock_guard<std::mutex> lock(s->orderMutex);
                s->order.push_back(id);
            }
            LeaveCriticalSection(&s->section);
            s->finished.fetch_add(1);
        }));
        ASSERT_TRUE(reachesAWait(*threads->back()));
    }
    if (GetParam().firstSuspendedAndResumed) {
        // Every waiter asleep in the kernel before the first one goes back
        // to sleep, so that it sleeps behind them all.
        const auto asleep = [](const TestThread &thread) {
            const pid_t tid = win32_posix::test_hooks::kernelThreadId(thread.handle());
            return !win32_posix::test_hooks::threadIsParked(thread.handle()) &&
                   win32_posix::test_hooks::threadIsWaiting(thread.handle()) &&
                   test::kernelState(tid) == 'S';
        };
        for (const auto &thread : *threads)
            ASSERT_TRUE(test::eventually([&] { return asleep(*thread); }));
        const TestThread &first = *threads->front();
        ASSERT_EQ(SuspendThread(first.handle()), 0u);
        ASSERT_EQ(ResumeThread(first.handle()), 1u);
        ASSERT_TRUE(test::eventually([&] { return asleep(first); }));
    }
    LeaveCriticalSection(&shared->section);
    if (!test::eventually([&] { return shared->finished == kWaiters; })) {
        // The stranded threads can never end, and waiting for each of them
        // in turn would outlast the test's time limit.
        const int stranded = kWaiters - shared->finished;
        (void)threads.release();
        (void)shared.release();
        FAIL() << stranded << " of " << kWaiters << " waiters never got the section";
    }
    threads->clear();
    EXPECT_EQ(shared->order, (std::vector<int>{0, 1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(Cases, HandOffOrder,
                         ::testing::Values(OrderCase{"AsTheySleep", false},
                                           OrderCase{"WhenTheFirstWasSuspendedAndResumed", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Threads that arrive together draw their tickets in one order and fall
// asleep in another (a draw changes the word, so a thread about to sleep on
// it tries again behind those that slept meanwhile), and a release must
// reach the holder of the ticket it serves wherever that thread sleeps.
// Eight threads leave one barrier for the section the test holds, and one
// release starts them; every start must finish.
TEST_F(HandOffSection, ServesEveryWaiterWhenManyArriveAtOnce)
{
    constexpr int kThreads = 8;
    constexpr int kStarts = 20;
    for (int start = 0; start < kStarts; ++start) {
        EnterCriticalSection(&section);
        std::atomic<int> ready{0}, finished{0};
        std::atomic<bool> go{false};
        auto threads = std::make_unique<std::vector<std::unique_ptr<TestThread>>>();
        threads->reserve(kThreads);
        for (int t = 0; t < kThreads; ++t) {
            threads->push_back(std::make_unique<TestThread>([&] {
                ready.fetch_add(1);
                while (!go)
                    std::this_thread::yield();
                EnterCriticalSection(&section);
                LeaveCriticalSection(&section);
                finished.fetch_add(1);
            }));
        }
        ASSERT_TRUE(test::eventually([&] { return ready == kThreads; }));
        go = true;
        for (const auto &thread : *threads)
            ASSERT_TRUE(reachesAWait(*thread)) << "start " << start;
        LeaveCriticalSection(&section);
        if (!test::eventually([&] { return finished == kThreads; })) {
            // The stranded threads can never end, and waiting for each of
            // them in turn would outlast the test's time limit.
            (void)threads.release();
            FAIL() << "start " << start << ": " << kThreads - finished << " of " << kThreads
                   << " threads never got the section";
        }
    }
}

// Win32 promises nothing of a section after its release, so a thread that
// gets the section handed over may reuse its memory at once. A chain of
// waiters hands the section on and the last one frees it: any access of a
// release after its hand-over shows as a use after free (AddressSanitizer) or
// as a changed byte in the pattern each new owner writes over the section.
TEST(HandOffSectionMemory, IsNotTouchedAfterItIsHandedOver)
{
    constexpr int kWaiters = 3;
    for (int round = 0; round < 200; ++round) {
        auto *section = new CRITICAL_SECTION;
        InitializeCriticalSection(section);
        EnterCriticalSection(section);
        std::atomic<int> corrupted{0};
        std::atomic<int> served{0};
        std::vector<std::unique_ptr<TestThread>> waiters;
        waiters.reserve(kWaiters);
        for (int w = 0; w < kWaiters; ++w) {
            waiters.push_back(std::make_unique<TestThread>([&] {
                EnterCriticalSection(section);
                if (served.fetch_add(1) == kWaiters - 1) {
                    // The last owner: nobody waits, and the section is done
                    // with, so its memory is reused at once.
                    unsigned char copy[sizeof(CRITICAL_SECTION)];
                    std::memset(copy, 0xA5, sizeof copy);
                    std::memcpy(section, copy, sizeof copy);
                    for (int i = 0; i < 1000; ++i)
                        std::this_thread::yield();
                    unsigned char now[sizeof copy];
                    std::memcpy(now, section, sizeof now);
                    if (std::memcmp(now, copy, sizeof copy) != 0)
                        ++corrupted;
                    delete section;
                    return;
                }
                LeaveCriticalSection(section);
            }));
            ASSERT_TRUE(reachesAWait(*waiters.back()));
        }
        LeaveCriticalSection(section);
        waiters.clear();
        ASSERT_EQ(corrupted, 0) << "round " << round;
    }
}

}  // namespace

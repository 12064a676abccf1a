// The critical section's contract: re-entry by its owner, mutual exclusion,
// unlimited waits for everyone else, and leaves that only the owner can
// make. What a release does while the only waiter is suspended is in
// release_policy_test.cpp; what other waiters do meanwhile, and how the
// threads that find a section held take turns, in section_seam_test.cpp.
#include "support.h"
#include "win32_posix_test_hooks.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using test::reachesAWait;
using test::TestThread;

class CriticalSection : public test::SectionTest {};

// A section held depth times by its owner is free only after as many
// leaves; leaves by a thread that does not own it (Win32 leaves them
// undefined) are ignored, so that the owner keeps its section and its count.
struct HoldCase {
    int depth;
    int intruderLeaves;  // made by another thread before the owner's leaves
};

class HeldSection : public CriticalSection, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(HeldSection, IsFreeOnlyAfterAsManyLeavesByItsOwnerAsEnters)
{
    const HoldCase c = GetParam();
    for (int i = 0; i < c.depth; ++i)
        EnterCriticalSection(&section);
    TestThread intruder([&] {
        for (int i = 0; i < c.intruderLeaves; ++i)
            LeaveCriticalSection(&section);
    });
    ASSERT_TRUE(intruder.ends());

    std::atomic<bool> acquired{false};
    TestThread other([&] {
        EnterCriticalSection(&section);
        acquired = true;
        LeaveCriticalSection(&section);
    });
    ASSERT_TRUE(reachesAWait(other));
    for (int left = 0; left < c.depth; ++left) {
        Sleep(10);  // room for a wrongly early acquisition to show
        EXPECT_FALSE(acquired) << "taken after " << left << " of the owner's " << c.depth
                               << " leaves";
        LeaveCriticalSection(&section);
    }
    EXPECT_TRUE(other.ends());
    EXPECT_TRUE(acquired);
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldSection,
                         ::testing::Values(HoldCase{1, 0}, HoldCase{2, 0}, HoldCase{5, 0},
                                           HoldCase{64, 0}, HoldCase{1, 1}, HoldCase{2, 1}),
                         [](const auto &info) {
                             const HoldCase &c = info.param;
                             return "Depth" + std::to_string(c.depth) +
                                    (c.intruderLeaves == 0
                                         ? std::string()
                                         : "After" + std::to_string(c.intruderLeaves) +
                                               "IntruderLeaves");
                         });

// A program may place a section anywhere, packed beside other data: every
// placement must work and keep to its own bytes, the ones whose owner word
// or lock word would fall on two cache lines, or at an address no futex
// takes, included. Sections with an odd number of bytes of other data
// between neighbours lie an odd distance apart, so that sixty-four of them
// start at each of the sixty-four offsets within a cache line.
TEST(CriticalSectionPlacement, WorksAtEveryByteOffsetAndKeepsToItsOwnBytes)
{
    constexpr int kPlacements = 64;
    constexpr std::size_t kStride = sizeof(CRITICAL_SECTION) + 17;
    static_assert(kStride % 2 == 1);
    constexpr unsigned char kOtherData = 0xA5;
    alignas(64) static unsigned char storage[kPlacements * kStride];
    std::memset(storage, kOtherData, sizeof storage);
    const auto sectionAt = [&](int placement) {
        return reinterpret_cast<LPCRITICAL_SECTION>(storage + placement * kStride);
    };
    for (int p = 0; p < kPlacements; ++p)
        InitializeCriticalSection(sectionAt(p));
    for (int p = 0; p < kPlacements; ++p) {
        EnterCriticalSection(sectionAt(p));
        EnterCriticalSection(sectionAt(p));
    }

    std::atomic<int> entered{0};
    std::vector<std::unique_ptr<TestThread>> waiters;
    waiters.reserve(kPlacements);
    for (int p = 0; p < kPlacements; ++p) {
        waiters.push_back(std::make_unique<TestThread>([&, p] {
            EnterCriticalSection(sectionAt(p));
            ++entered;
            LeaveCriticalSection(sectionAt(p));
        }));
    }
    for (auto &waiter : waiters)
        ASSERT_TRUE(reachesAWait(*waiter));
    EXPECT_EQ(entered, 0) << "a waiter got in while the owner held its section";
    for (int p = 0; p < kPlacements; ++p) {
        LeaveCriticalSection(sectionAt(p));
        LeaveCriticalSection(sectionAt(p));
        EXPECT_TRUE(waiters[p]->ends()) << "placement at offset " << p * kStride % 64;
    }
    EXPECT_EQ(entered, kPlacements);
    for (int p = 0; p < kPlacements; ++p) {
        for (std::size_t gap = sizeof(CRITICAL_SECTION); gap < kStride; ++gap)
            EXPECT_EQ(storage[p * kStride + gap], kOtherData)
                << "placement at offset " << p * kStride % 64 << " wrote outside its storage";
    }
}

// What each hammering thread of the test below shares with the others.
// Static, since a thread that never gets in outlives the test.
struct Hammered {
    CRITICAL_SECTION *section;
    std::atomic<int> identitiesDrawn{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> finished{0};
    long total = 0;  // plain on purpose: only the section protects it
};

CRITICAL_SECTION identityScratch;

// A thread draws its identity with its first enter of any section.
void drawIdentity()
{
    EnterCriticalSection(&identityScratch);
    LeaveCriticalSection(&identityScratch);
}

DWORD WINAPI hammer(LPVOID shared)
{
    auto &h = *static_cast<Hammered *>(shared);
    drawIdentity();
    ++h.identitiesDrawn;
    while (!h.go)
        std::this_thread::yield();
    for (int round = 0; round < 200000 && !h.stop; ++round) {
        EnterCriticalSection(h.section);
        if (h.inside.fetch_add(1) != 0)
            ++h.overlaps;
        ++h.total;
        h.inside.fetch_sub(1);
        LeaveCriticalSection(h.section);
    }
    ++h.finished;
    return 0;
}

// A section at an address 63 mod 64, where packed storage may put it, has
// its first byte on one cache line and the rest on the next. The threads
// that hammer it have identities in groups 256 apart, so that each shares
// its lowest byte with threads of the other groups and the bytes above it
// with its own group: a reader that saw half of one owner's name and half of
// another's could then see its own, take the section for its own and let
// two threads in, and leave it held for good. Each thread goes on for at
// most a second, and all must get through.
TEST(CriticalSectionPlacement, AcrossACacheLineAdmitsOneThreadAtATimeAndEveryThreadGetsIn)
{
    constexpr int kGroups = 3;
    constexpr int kGroupSize = 4;
    constexpr int kThreads = kGroups * kGroupSize;
    alignas(64) static unsigned char storage[64 + sizeof(CRITICAL_SECTION)];
    static Hammered h;
    h.section = reinterpret_cast<LPCRITICAL_SECTION>(storage + 63);
    InitializeCriticalSection(h.section);
    InitializeCriticalSection(&identityScratch);

    for (int group = 0; group < kGroups; ++group) {
        if (group > 0) {
            for (int filler = 0; filler < 256 - kGroupSize; ++filler) {
                TestThread drawsOne(drawIdentity);
                ASSERT_TRUE(drawsOne.ends());
            }
        }
        for (int member = 0; member < kGroupSize; ++member) {
            const int before = h.identitiesDrawn;
            const HANDLE thread = CreateThread(nullptr, 0, hammer, &h, 0, nullptr);
            ASSERT_NE(thread, nullptr);
            CloseHandle(thread);
            ASSERT_TRUE(test::eventually([&] { return h.identitiesDrawn > before; }));
        }
    }
    const auto started = test::Clock::now();
    h.go = true;
    test::eventually([&] { return h.finished == kThreads; }, test::milliseconds(1000));
    h.stop = true;
    const bool allGotThrough = test::eventually([&] { return h.finished == kThreads; });
    EXPECT_EQ(h.overlaps, 0) << "two threads were inside at once";
    ASSERT_TRUE(allGotThrough) << kThreads - h.finished
                               << " threads never got in again; the section is held for good";
    EXPECT_GT(h.total, 0);
    EXPECT_LT(test::elapsedMs(started), test::kPatienceMs);
}

// A section at an address that is not a multiple of four, as packed storage
// gives, must let its waiters sleep like any other: a futex refuses such an
// address, and a waiter that took the refusal for a wake would spin at full
// speed for as long as the section is held. Each waiter measures the CPU
// time its own wait took; held half a second, a sleeping waiter spends a
// fraction of a millisecond of it.
long long threadCpuUs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

class MisalignedSection : public ::testing::TestWithParam<int> {};

TEST_P(MisalignedSection, LetsItsWaitersSleepWhileItIsHeld)
{
    constexpr int kWaiters = 4;
    constexpr int kHeldMs = 500;
    alignas(64) static unsigned char storage[64 + sizeof(CRITICAL_SECTION)];
    const auto section = reinterpret_cast<LPCRITICAL_SECTION>(storage + GetParam());
    InitializeCriticalSection(section);
    EnterCriticalSection(section);

    std::atomic<int> waiting{0};
    std::atomic<long long> mostCpuUs{0};
    {
        std::vector<std::unique_ptr<TestThread>> waiters;
        waiters.reserve(kWaiters);
        for (int w = 0; w < kWaiters; ++w) {
            waiters.push_back(std::make_unique<TestThread>([&] {
                const long long before = threadCpuUs();
                ++waiting;
                EnterCriticalSection(section);
                const long long used = threadCpuUs() - before;
                LeaveCriticalSection(section);
                long long most = mostCpuUs;
                while (used > most && !mostCpuUs.compare_exchange_weak(most, used)) {
                }
            }));
        }
        ASSERT_TRUE(test::eventually([&] { return waiting == kWaiters; }));
        Sleep(kHeldMs);
        LeaveCriticalSection(section);
    }
    EXPECT_LT(mostCpuUs, kHeldMs * 1000 / 5) << "a waiter spun instead of sleeping";
}

INSTANTIATE_TEST_SUITE_P(Offsets, MisalignedSection, ::testing::Values(1, 2, 63),
                         [](const auto &info) { return "At" + std::to_string(info.param); });

TEST_F(CriticalSection, AdmitsOneThreadAtATime)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    long total = 0;  // plain on purpose: only the section protects it
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    {
        std::vector<std::unique_ptr<TestThread>> threads;
        threads.reserve(kThreads);
        for (int t = 0; t < kThreads; ++t) {
            threads.push_back(std::make_unique<TestThread>([&] {
                for (int i = 0; i < kRounds; ++i) {
                    EnterCriticalSection(&section);
                    EnterCriticalSection(&section);
                    if (inside.fetch_add(1) != 0)
                        ++overlaps;
                    ++total;
                    inside.fetch_sub(1);
                    LeaveCriticalSection(&section);
                    LeaveCriticalSection(&section);
                }
            }));
        }
    }
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(total, long{kThreads} * kRounds);
}

// A section whose owner ended while holding it, and what the first thread
// started after that owner did with it. Static, since that thread is left
// waiting for the section for good, past the test's end: nobody can leave it.
struct Abandoned {
    CRITICAL_SECTION section;
    std::atomic<bool> strangerGotIn;
};

DWORD WINAPI enterAndEnd(LPVOID section)
{
    EnterCriticalSection(static_cast<LPCRITICAL_SECTION>(section));
    return 0;
}

DWORD WINAPI leaveThenEnter(LPVOID abandoned)
{
    auto &a = *static_cast<Abandoned *>(abandoned);
    LeaveCriticalSection(&a.section);  // not its owner: ignored
    EnterCriticalSection(&a.section);
    a.strangerGotIn = true;
    LeaveCriticalSection(&a.section);
    return 0;
}

// A thread that ends while it holds a section leaves the section held for
// everyone else, as on Windows: no later thread is taken for its owner,
// whatever the C library gives it of the owner's. Each round waits until the
// kernel has let the owner's thread go, so that the next thread started gets
// the very stack and thread-local storage the owner had.
TEST(CriticalSectionOwner, ThatEndedIsNeverTakenForAThreadStartedAfterIt)
{
    constexpr int kRounds = 5;
    static Abandoned abandoned[kRounds];
    for (int r = 0; r < kRounds; ++r) {
        Abandoned &a = abandoned[r];
        InitializeCriticalSection(&a.section);
        const HANDLE owner = CreateThread(nullptr, 0, enterAndEnd, &a.section, 0, nullptr);
        ASSERT_NE(owner, nullptr);
        ASSERT_EQ(WaitForSingleObject(owner, test::kPatienceMs), WAIT_OBJECT_0);
        const pid_t ownerTid = win32_posix::test_hooks::kernelThreadId(owner);
        CloseHandle(owner);
        const std::string task = "/proc/self/task/" + std::to_string(ownerTid);
        ASSERT_TRUE(test::eventually([&] { return access(task.c_str(), F_OK) != 0; }))
            << "round " << r << ": the owner's thread never went";

        // With every signal blocked, which it inherits, so that a stranger
        // left waiting takes none that a later test sends the process.
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        const HANDLE stranger = CreateThread(nullptr, 0, leaveThenEnter, &a, 0, nullptr);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        ASSERT_NE(stranger, nullptr);
        ASSERT_TRUE(test::eventually([&] {
            return a.strangerGotIn || win32_posix::test_hooks::threadIsWaiting(stranger);
        })) << "round "
            << r;
        EXPECT_FALSE(a.strangerGotIn)
            << "round " << r << ": a thread started after the owner ended got in";
        CloseHandle(stranger);
    }
}

}  // namespace

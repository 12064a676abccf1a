// The critical section's contract: re-entry by its owner, mutual exclusion,
// unlimited waits for everyone else, and leaves that only the owner can
// make. What a release does while the only waiter is suspended is in
// release_policy_test.cpp; what other waiters do meanwhile, and how the
// threads that find a section held take turns, in section_seam_test.cpp.
#include "support.h"
#include "win32_posix_test_hooks.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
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

// A program may place a section anywhere its alignment allows, packed beside
// other data: every placement must work and keep to its own bytes, the one
// whose owner and lock word fall on two cache lines included. Sections with
// sixteen bytes of other data between neighbours lie an odd multiple of eight
// bytes apart, so that they start at each of the eight offsets within a
// cache line that their alignment allows.
TEST(CriticalSectionPlacement, WorksAtEveryOffsetAndKeepsToItsOwnBytes)
{
    constexpr int kPlacements = 8;
    constexpr std::size_t kStride = sizeof(CRITICAL_SECTION) + 16;
    static_assert(kStride % 16 == 8 && alignof(CRITICAL_SECTION) == 8);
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
        EXPECT_TRUE(waiters[p]->ends()) << "placement " << p;
    }
    EXPECT_EQ(entered, kPlacements);
    for (int p = 0; p < kPlacements; ++p) {
        for (std::size_t gap = sizeof(CRITICAL_SECTION); gap < kStride; ++gap)
            EXPECT_EQ(storage[p * kStride + gap], kOtherData)
                << "placement " << p << " wrote outside its CRITICAL_SECTION";
    }
}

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

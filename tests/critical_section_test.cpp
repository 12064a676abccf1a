// The critical section's contract: re-entry by its owner, mutual exclusion,
// unlimited waits for everyone else, and waiters that go on while one of them
// is suspended. What a release does while the only waiter is suspended is in
// release_policy_test.cpp.
#include "support.h"
#include "win32_posix_test_hooks.h"

#include <dlfcn.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <vector>

namespace {

// The futex wakes that the calling thread has asked the kernel for. Every
// futex call of the layer goes through the C library's syscall(), which this
// binary stands in for below, so the count holds however a lock is built.
constinit thread_local long futexWakeCalls = 0;

}  // namespace

// Counts futex wakes and passes every call on. The C library's own syscall()
// reads six arguments whatever the call takes, and so does this. Its
// declaration names the first one with a name reserved to the library.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" long syscall(long number, ...) noexcept
{
    // Not a function-local static: the C++ runtime waits for another thread's
    // initialization of one through syscall() itself, which would land here
    // again, recursing until the stack ran out. Two threads that both look
    // the C library's syscall() up find the same address.
    using Syscall = long (*)(long, ...);
    static constinit std::atomic<Syscall> resolved{nullptr};
    Syscall real = resolved.load(std::memory_order_relaxed);
    if (real == nullptr) {
        real = reinterpret_cast<Syscall>(dlsym(RTLD_NEXT, "syscall"));
        resolved.store(real, std::memory_order_relaxed);
    }
    va_list list;
    va_start(list, number);
    long arguments[6];
    for (long &argument : arguments)
        argument = va_arg(list, long);
    va_end(list);
    if (number == SYS_futex) {
        const long operation = arguments[1] & FUTEX_CMD_MASK;
        if (operation == FUTEX_WAKE || operation == FUTEX_WAKE_BITSET)
            ++futexWakeCalls;
    }
    return real(number, arguments[0], arguments[1], arguments[2], arguments[3], arguments[4],
                arguments[5]);
}

namespace {

using test::reachesAWait;
using test::TestThread;

class CriticalSection : public test::SectionTest {};

class CriticalSectionDepth : public CriticalSection, public ::testing::WithParamInterface<int> {};

TEST_P(CriticalSectionDepth, IsFreeOnlyAfterAsManyLeavesAsEnters)
{
    const int depth = GetParam();
    for (int i = 0; i < depth; ++i)
        EnterCriticalSection(&section);

    std::atomic<bool> acquired{false};
    TestThread other([&] {
        EnterCriticalSection(&section);
        acquired = true;
        LeaveCriticalSection(&section);
    });
    ASSERT_TRUE(reachesAWait(other));
    for (int i = 0; i < depth - 1; ++i) {
        LeaveCriticalSection(&section);
        Sleep(10);  // room for a wrongly early acquisition to show
        EXPECT_FALSE(acquired) << "taken after " << i + 1 << " of " << depth << " leaves";
    }
    LeaveCriticalSection(&section);
    EXPECT_TRUE(other.ends());
    EXPECT_TRUE(acquired);
}

INSTANTIATE_TEST_SUITE_P(Depths, CriticalSectionDepth, ::testing::Values(1, 2, 5, 64),
                         [](const auto &info) { return "Depth" + std::to_string(info.param); });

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

class LeaveByAnotherThread : public CriticalSection, public ::testing::WithParamInterface<int> {};

// Win32 leaves a release by a thread that does not own the section
// undefined; the layer ignores it, so that the owner keeps its section and
// its count.
TEST_P(LeaveByAnotherThread, NeitherReleasesTheSectionNorTouchesItsCount)
{
    const int depth = GetParam();
    for (int i = 0; i < depth; ++i)
        EnterCriticalSection(&section);
    TestThread intruder([&] { LeaveCriticalSection(&section); });
    ASSERT_TRUE(intruder.ends());

    std::atomic<bool> acquired{false};
    TestThread other([&] {
        EnterCriticalSection(&section);
        acquired = true;
        LeaveCriticalSection(&section);
    });
    ASSERT_TRUE(reachesAWait(other));
    for (int i = 0; i < depth - 1; ++i)
        LeaveCriticalSection(&section);
    Sleep(20);  // room for a wrongly early acquisition to show
    EXPECT_FALSE(acquired) << "taken while its owner still held it";
    LeaveCriticalSection(&section);
    EXPECT_TRUE(other.ends());
    EXPECT_TRUE(acquired);
}

INSTANTIATE_TEST_SUITE_P(Depths, LeaveByAnotherThread, ::testing::Values(1, 2),
                         [](const auto &info) { return "Depth" + std::to_string(info.param); });

// A release enters the kernel only while a thread may be asleep on the
// section. Each round the taker sleeps on the section until the test's
// thread leaves it; once it has the section, nobody else waits for it, so
// neither its release nor a long run of enters and leaves after it may wake
// anybody.
TEST_F(CriticalSection, ReleasesEnterTheKernelOnlyWhileAThreadMaySleep)
{
    constexpr int kRounds = 20;
    constexpr int kLaterReleases = 1000;
    std::atomic<int> round{-1}, finished{-1};
    std::atomic<long> wakes{0};
    TestThread taker([&] {
        for (int r = 0; r < kRounds; ++r) {
            ASSERT_TRUE(test::eventually([&] { return round == r; }));
            EnterCriticalSection(&section);
            const long before = futexWakeCalls;
            LeaveCriticalSection(&section);
            for (int i = 0; i < kLaterReleases; ++i) {
                EnterCriticalSection(&section);
                LeaveCriticalSection(&section);
            }
            wakes += futexWakeCalls - before;
            finished = r;
        }
    });
    for (int r = 0; r < kRounds; ++r) {
        EnterCriticalSection(&section);
        round = r;
        ASSERT_TRUE(reachesAWait(taker)) << "round " << r;
        LeaveCriticalSection(&section);
        ASSERT_TRUE(test::eventually([&] { return finished == r; })) << "round " << r;
    }
    EXPECT_TRUE(taker.ends());
    EXPECT_EQ(wakes, 0) << "with nobody waiting, releases asked the kernel for a wake";
}

// A woken waiter that is suspended before it can try again must not leave
// the others asleep in front of a free section.
TEST_F(CriticalSection, OtherWaitersGoOnWhileOneWaiterIsSuspended)
{
    EnterCriticalSection(&section);
    std::atomic<int> done{0};
    auto body = [&] {
        EnterCriticalSection(&section);
        ++done;
        LeaveCriticalSection(&section);
    };
    TestThread first(body);
    ASSERT_TRUE(reachesAWait(first));
    TestThread second(body);
    ASSERT_TRUE(reachesAWait(second));

    ASSERT_EQ(SuspendThread(first.handle()), 0u);
    LeaveCriticalSection(&section);
    EXPECT_TRUE(second.ends()) << "the only running waiter was left asleep";
    EXPECT_EQ(done, 1);
    ResumeThread(first.handle());
    EXPECT_TRUE(first.ends());
    EXPECT_EQ(done, 2);
}

}  // namespace

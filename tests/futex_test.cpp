// The futex leaf's two kinds of sleeper on one word: a wake reaches the
// waiters and passes the nappers by, so a napper can never take the one wake
// that a waiter behind it was counting on, and a napper sleeps until its
// deadline whatever the word's wakers do. And the deadline itself reaches the
// kernel as it expects it on every build, so that a timed wait sleeps.
#include "futex.h"
#include "support.h"

#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using test::Clock;
using test::eventually;
using test::kernelState;
using win32_posix::Deadline;

// The threads below do nothing but sleep on the word, so asleep in the kernel
// means queued on it.
bool asleepInTheKernel(pid_t tid)
{
    return kernelState(tid) == 'S';
}

TEST(FutexWake, PassesANapperByAndWakesTheWaiterQueuedBehindIt)
{
    // Long enough for both handshakes below on a slow, shared machine.
    constexpr auto kNap = 3s;
    std::atomic<std::uint32_t> word{7};

    std::atomic<pid_t> napperTid{0};
    Clock::duration napped{};
    std::thread napper([&] {
        napperTid = gettid();
        const auto start = Clock::now();
        win32_posix::futexNap(word, 7, Deadline::in(kNap));
        napped = Clock::now() - start;
    });
    ASSERT_TRUE(eventually([&] { return napperTid != 0 && asleepInTheKernel(napperTid); }));

    // Queued second, so a wake that took the first sleeper would take the
    // napper and leave this one asleep.
    std::atomic<pid_t> waiterTid{0};
    std::atomic<bool> waiterBack{false};
    std::thread waiter([&] {
        waiterTid = gettid();
        win32_posix::futexWait(word, 7, Deadline::never());
        waiterBack = true;
    });
    ASSERT_TRUE(eventually([&] { return waiterTid != 0 && asleepInTheKernel(waiterTid); }));

    EXPECT_EQ(win32_posix::futexWake(word, 1), 1);
    EXPECT_TRUE(eventually([&] { return waiterBack.load(); }, 10s))
        << "the wake went to the napper; the waiter still sleeps";
    if (!waiterBack)
        win32_posix::futexWake(word, INT_MAX);  // lets the test end either way
    waiter.join();
    EXPECT_TRUE(asleepInTheKernel(napperTid)) << "the wake ended the nap";

    // Nobody can wake a napper, not even a wake for everybody.
    EXPECT_EQ(win32_posix::futexWake(word, INT_MAX), 0);
    napper.join();
    EXPECT_GE(napped, kNap);
}

TEST(FutexNap, ReturnsAtOnceWhenTheWordNoLongerHoldsWhatWasSeen)
{
    std::atomic<std::uint32_t> word{1};
    const auto start = Clock::now();
    win32_posix::futexNap(word, 0, Deadline::in(10s));
    EXPECT_LT(Clock::now() - start, 5s);
}

// The CPU time the calling thread has used.
std::chrono::nanoseconds threadCpuTime()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

struct TimedWaitCase {
    const char *name;
    // Waits for the given milliseconds, and expects the wait to time out.
    std::function<void(DWORD)> wait;
};

class TimedWait : public ::testing::TestWithParam<TimedWaitCase> {};

// A timed wait sleeps in the kernel until its deadline. A deadline that
// reaches the kernel in another layout than the one it reads (a 32-bit
// build with a 64-bit time_t calling the 32-bit-time futex) comes out early,
// the wait returns at once, and the loop around it spins until the real
// deadline: the wait still lasts its time, but on a CPU. Read that way, a
// deadline loses its fraction of a second; the wait starts just after a
// whole second of the monotonic clock, so that what is left is already past
// and the whole wait spins, rather than only its end, or none of it.
TEST_P(TimedWait, SleepsThroughItsTimeRatherThanSpinning)
{
    constexpr DWORD kWaitMs = 300;
    std::this_thread::sleep_until(Clock::time_point(
        std::chrono::ceil<std::chrono::seconds>(Clock::now().time_since_epoch())));
    const auto cpuBefore = threadCpuTime();
    const auto start = Clock::now();
    GetParam().wait(kWaitMs);
    const auto wall = Clock::now() - start;
    const auto cpu = threadCpuTime() - cpuBefore;
    EXPECT_GE(wall, std::chrono::milliseconds(kWaitMs));
    // Asleep, the thread uses a few milliseconds at most, emulated; a spin
    // takes its whole share of a CPU, which on a busy machine may be a third.
    EXPECT_LT(cpu * 10, wall) << "the wait used "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(cpu).count()
                              << " ms of CPU in "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(wall).count()
                              << " ms";
}

INSTANTIATE_TEST_SUITE_P(
    Waits, TimedWait,
    ::testing::Values(TimedWaitCase{"Sleep", [](DWORD ms) { Sleep(ms); }},
                      TimedWaitCase{"WaitForSingleObject",
                                    [](DWORD ms) {
                                        // A thread that cannot end before the
                                        // section is left.
                                        CRITICAL_SECTION section;
                                        InitializeCriticalSection(&section);
                                        EnterCriticalSection(&section);
                                        test::TestThread holder([&] {
                                            EnterCriticalSection(&section);
                                            LeaveCriticalSection(&section);
                                        });
                                        EXPECT_EQ(WaitForSingleObject(holder.handle(), ms),
                                                  static_cast<DWORD>(WAIT_TIMEOUT));
                                        LeaveCriticalSection(&section);
                                    }}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

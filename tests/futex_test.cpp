// The futex leaf's two kinds of sleeper on one word: a wake reaches the
// waiters and passes the nappers by, so a napper can never take the one wake
// that a waiter behind it was counting on, and a napper sleeps until its
// deadline whatever the word's wakers do.
#include "futex.h"
#include "support.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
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

}  // namespace

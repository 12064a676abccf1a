// Suspension in the interleavings that the scheduler gives only now and
// then: a parked thread that is resumed and, before it has gone on, suspended
// again; a thread marked waiting that sleeps where the suspender's wakes do
// not reach; a suspend signal's handler whose own futex call fails; two
// suspenders of a running thread, the first of which cannot signal it. The
// layer's seams (seam_watch.h) hold a thread at such a point while the test
// orders the others around it.
#include "seam_watch.h"
#include "support.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <utility>

namespace {

using test::eventually;
using win32_posix::test_hooks::Seam;

// A thread stopped in its own code parks inside the suspend signal's
// handler. Resumed, it sees its count at zero and unparks; a suspension that
// comes between the two finds it still parked, counts on it and returns at
// once, so the thread must look at its count again rather than go on.
TEST(ParkedThread, SuspendedAgainAsItIsResumedStaysStopped)
{
    SKIP_WHERE_SIGNALS_BREAK_TLS();
    test::SeamWatch watch;
    test::SeamCounts counts;
    std::atomic<long> count{0};
    std::atomic<bool> stop{false};
    // Runs its own code all the while, so that suspending it takes the
    // signal.
    test::TestThread target([&] {
        test::seamCounts = &counts;
        while (!stop)
            count.fetch_add(1);
        test::seamCounts = nullptr;
    });
    // Told to stop however the test ends, before the thread is waited for.
    const struct StopsTheTarget {
        std::atomic<bool> &stop;
        ~StopsTheTarget() { stop = true; }
    } stopsTheTarget{stop};
    const auto moves = [&] {
        const long before = count;
        return eventually([&] { return count != before; });
    };
    ASSERT_TRUE(moves());
    const pid_t tid = win32_posix::test_hooks::kernelThreadId(target.handle());
    ASSERT_NE(tid, 0);
    ASSERT_EQ(SuspendThread(target.handle()), 0u);

    watch.holdAt(Seam::parkSawNoCount);
    ASSERT_EQ(ResumeThread(target.handle()), 1u);
    ASSERT_TRUE(watch.holdsOne()) << "the resumed thread never looked at its count";
    ASSERT_EQ(SuspendThread(target.handle()), 0u);
    const long frozen = count;
    watch.letGo();
    // Either it runs on, wrongly, or it goes back to sleep in the kernel.
    EXPECT_TRUE(eventually([&] { return count != frozen || test::kernelState(tid) == 'S'; }));
    EXPECT_EQ(count, frozen) << "ran while suspended";
    EXPECT_EQ(ResumeThread(target.handle()), 1u);
    EXPECT_TRUE(moves());
}

// A suspender that has woken a thread marked waiting twice, and found it
// asleep in the kernel just after each wake, knows that the thread sleeps
// where its wakes do not reach (in a handler of the program's, say) and
// sends it the signal; asleep after one wake only, the thread may simply
// have missed that wake, and is woken again rather than signalled. Here the
// thread is held asleep on the seam's own word inside its Sleep, and the
// suspender is held at its third wake, which comes after its first look. A
// signal sent at that look parks the thread on top of its hold within
// moments, though the suspender may have gone on to its third wake before.
TEST(WaitingTargetAsleepWhereWakesDoNotReach, IsSignalledOnlyOnceFoundAsleepAfterTwoWakes)
{
    SKIP_WHERE_SIGNALS_BREAK_TLS();
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer holds the signal back from a thread asleep in a system call";
#endif
    test::SeamWatch watch;
    test::SeamCounts targetCounts, suspenderCounts;
    test::SeamHold &asleep = watch.holdAt(Seam::futexWait, &targetCounts);
    test::TestThread target([&] {
        test::seamCounts = &targetCounts;
        Sleep(1);
        test::seamCounts = nullptr;
    });
    ASSERT_TRUE(asleep.holdsOne());
    const pid_t tid = win32_posix::test_hooks::kernelThreadId(target.handle());
    ASSERT_TRUE(eventually([&] { return test::kernelState(tid) == 'S'; }));
    ASSERT_TRUE(win32_posix::test_hooks::threadIsWaiting(target.handle()));

    test::SeamHold &thirdWake = watch.holdAt(Seam::stopWake, &suspenderCounts, 2);
    std::atomic<DWORD> previous{test::kRefused};
    test::TestThread suspender([&] {
        test::seamCounts = &suspenderCounts;
        previous = SuspendThread(target.handle());
        test::seamCounts = nullptr;
    });
    const auto parked = [&] { return win32_posix::test_hooks::threadIsParked(target.handle()); };
    ASSERT_TRUE(eventually([&] { return thirdWake.held() != nullptr || parked(); }));
    EXPECT_FALSE(eventually(parked, test::milliseconds(200)))
        << "signalled after one wake that found the thread asleep";

    thirdWake.letGo();
    EXPECT_TRUE(suspender.ends());
    EXPECT_EQ(previous, 0u);
    EXPECT_TRUE(parked()) << "SuspendThread returned before the signal stopped the thread, "
                             "though its second look found it asleep again";
    EXPECT_EQ(ResumeThread(target.handle()), 1u);
    asleep.letGo();
    EXPECT_TRUE(target.ends());
}

// The suspend signal's handler parks the thread with futex calls, which set
// errno when they fail; the code it interrupted must find errno as it left
// it. Held just before the handler's futex wait while the test resumes the
// thread, the wait finds its word changed and fails with EAGAIN. The thread
// runs its own code all the while, so that suspending it takes the signal,
// and never touches errno itself.
TEST(SuspendSignalHandler, KeepsErrno)
{
    SKIP_WHERE_SIGNALS_BREAK_TLS();
    test::SeamWatch watch;
    test::SeamCounts counts;
    std::atomic<bool> running{false}, stop{false};
    std::atomic<int> errnoSeen{0};
    std::atomic<long> rounds{0};
    test::SeamHold &parking = watch.holdAt(Seam::futexWait, &counts);
    test::TestThread target([&] {
        test::seamCounts = &counts;
        errno = EDOM;
        running = true;
        while (!stop) {
            std::atomic_signal_fence(std::memory_order_seq_cst);
            rounds.fetch_add(1);
        }
        errnoSeen = errno;
        test::seamCounts = nullptr;
    });
    const struct StopsTheTarget {
        std::atomic<bool> &stop;
        ~StopsTheTarget() { stop = true; }
    } stopsTheTarget{stop};
    ASSERT_TRUE(eventually([&] { return running.load(); }));
    ASSERT_EQ(SuspendThread(target.handle()), 0u);
    ASSERT_TRUE(parking.holdsOne()) << "the parked thread never went to sleep";
    ASSERT_EQ(ResumeThread(target.handle()), 1u);
    parking.letGo();
    const long resumedAt = rounds;
    EXPECT_TRUE(eventually([&] { return rounds > resumedAt; })) << "never ran on once resumed";
    stop = true;
    EXPECT_TRUE(target.ends());
    EXPECT_EQ(errnoSeen, EDOM) << "the handler left errno changed";
}

// Takes the suspend signal's disposition from the layer, so that the signal
// cannot be sent, until it is given back, which it is however a test ends.
class SuspendSignalIgnored {
public:
    SuspendSignalIgnored()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(win32_posix::test_hooks::suspendSignal(), &ignore, &layers_);
    }
    ~SuspendSignalIgnored() { giveBack(); }
    SuspendSignalIgnored(const SuspendSignalIgnored &) = delete;
    SuspendSignalIgnored &operator=(const SuspendSignalIgnored &) = delete;

    void giveBack()
    {
        if (std::exchange(taken_, false))
            sigaction(win32_posix::test_hooks::suspendSignal(), &layers_, nullptr);
    }

private:
    struct sigaction layers_ {};
    bool taken_ = true;
};

// Of two suspenders of a thread running its own code, only the one that
// raised the count from zero sends the signal; the other waits for the same
// stop. Here the first is held after its raise while the second raises the
// count from one, and the signal's disposition is then taken from the layer,
// so that the first cannot send it and refuses. The second must not then
// report a success that nothing will bring about: it refuses too, or leaves
// the thread standing.
TEST(SuspendersOfARunningThread, LaterOneRefusesOrStopsItWhereTheFirstCannotSignalIt)
{
    SKIP_WHERE_SIGNALS_BREAK_TLS();
    test::BusyThread target;
    ASSERT_TRUE(target.moves());
    test::SeamWatch watch;
    test::SeamCounts firstCounts;
    test::SeamHold &afterRaise = watch.holdAt(Seam::stopBegins, &firstCounts);
    std::atomic<DWORD> first{0}, second{0};
    test::TestThread firstSuspender([&] {
        test::seamCounts = &firstCounts;
        first = SuspendThread(target.handle());
        test::seamCounts = nullptr;
    });
    ASSERT_TRUE(afterRaise.holdsOne()) << "the first suspender never raised the count";
    test::TestThread secondSuspender([&] { second = SuspendThread(target.handle()); });
    ASSERT_TRUE(eventually([&] {
        return win32_posix::test_hooks::suspendCount(target.handle()) == 2;
    })) << "the second suspender never raised the count";

    SuspendSignalIgnored ignored;
    afterRaise.letGo();
    ASSERT_TRUE(firstSuspender.ends());
    EXPECT_EQ(first, test::kRefused);
    ASSERT_TRUE(secondSuspender.ends());
    const bool stands = second != test::kRefused && target.stands();
    EXPECT_TRUE(second == test::kRefused || stands)
        << "SuspendThread succeeded, and the thread runs on with nothing left to stop it";
    ignored.giveBack();
    EXPECT_EQ(ResumeThread(target.handle()), second == test::kRefused ? 0u : 1u);
    EXPECT_TRUE(target.moves());
}

}  // namespace

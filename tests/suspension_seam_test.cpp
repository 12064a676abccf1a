// Suspension in an interleaving that the scheduler gives only now and then:
// a parked thread that is resumed and, before it has gone on, suspended
// again. The layer's seams (seam_watch.h) hold it between the two.
#include "seam_watch.h"
#include "support.h"

#include <atomic>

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

}  // namespace

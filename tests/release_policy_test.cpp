// The run's own situation on the layer alone: the section is released while
// its only waiter is suspended. Built into the test binary of each release
// policy; the row is the policy that binary links (RELEASE_HANDS_OVER), and
// it says what must happen.
#include "support.h"

#include <atomic>
#include <string>

namespace {

using test::reachesAWait;
using test::TestThread;

struct ReleasePolicy {
    const char *name;
    bool handsOver;  // to the longest waiter, suspended or not
};

class ReleaseWhileTheOnlyWaiterIsSuspended : public test::SectionTest,
                                             public ::testing::WithParamInterface<ReleasePolicy> {};

TEST_P(ReleaseWhileTheOnlyWaiterIsSuspended, LeavesTheSectionToWhomThePolicySays)
{
    // The waiter is suspended just after it begins to wait. Under qemu-i386
    // a thread that runs code for the first time spends milliseconds of
    // processor time translating it, and sleeps on the emulator's own locks
    // while it does, which is how a thread held outside its wait looks; so
    // on a busy machine the suspender sends it the signal now and then (3 in
    // 100 runs beside five other emulated ones), after which the waiter goes
    // on with another thread's TLS and never ends.
    SKIP_WHERE_SIGNALS_BREAK_TLS();
    EnterCriticalSection(&section);
    std::atomic<bool> waiterHasIt{false};
    TestThread waiter([&] {
        EnterCriticalSection(&section);
        waiterHasIt = true;
        LeaveCriticalSection(&section);
    });
    ASSERT_TRUE(reachesAWait(waiter));
    ASSERT_EQ(SuspendThread(waiter.handle()), 0u);
    LeaveCriticalSection(&section);

    // Taken again from another thread, so that a section wrongly handed to
    // the suspended waiter fails this test instead of hanging it.
    TestThread reacquirer([&] {
        EnterCriticalSection(&section);
        LeaveCriticalSection(&section);
    });
    if (GetParam().handsOver) {
        EXPECT_FALSE(reacquirer.ends(300)) << "the section was not handed to the suspended waiter";
    } else {
        EXPECT_TRUE(reacquirer.ends()) << "the release handed the section to the suspended waiter";
        Sleep(50);  // the section is free: a suspended waiter must still not take it
        EXPECT_FALSE(waiterHasIt);
    }
    EXPECT_EQ(ResumeThread(waiter.handle()), 1u);
    EXPECT_TRUE(waiter.ends());
    EXPECT_TRUE(waiterHasIt);
    EXPECT_TRUE(reacquirer.ends());
}

INSTANTIATE_TEST_SUITE_P(LinkedPolicy, ReleaseWhileTheOnlyWaiterIsSuspended,
                         ::testing::Values(RELEASE_HANDS_OVER
                                               ? ReleasePolicy{"HandOff", true}
                                               : ReleasePolicy{"FreeOnRelease", false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

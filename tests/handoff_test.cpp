// The layer built with the hand-off release: leaving a section gives it to the
// thread that has waited longest, suspended or not. It exists to show the run
// that hangs, so these tests prove that it really hands off, in order.
#include "win32_posix_test_hooks.h"
#include "support.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace {

using test::reachesAWait;
using test::TestThread;

class HandOffSection : public ::testing::Test {
protected:
    void SetUp() override { InitializeCriticalSection(&section); }

    CRITICAL_SECTION section;
};

TEST_F(HandOffSection, ServesWaitersInTheOrderTheyCame)
{
    EnterCriticalSection(&section);
    std::mutex orderMutex;
    std::vector<int> order;
    std::vector<std::unique_ptr<TestThread>> threads;
    for (int id = 0; id < 4; ++id) {
        threads.push_back(std::make_unique<TestThread>([&, id] {
            EnterCriticalSection(&section);
            {
                std::lock_guard<std::mutex> lock(orderMutex);
                order.push_back(id);
            }
            LeaveCriticalSection(&section);
        }));
        ASSERT_TRUE(reachesAWait(*threads.back()));
    }
    LeaveCriticalSection(&section);
    threads.clear();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(HandOffSection, ReleaseGivesItToTheSuspendedWaiter)
{
    EnterCriticalSection(&section);
    TestThread waiter([&] {
        EnterCriticalSection(&section);
        LeaveCriticalSection(&section);
    });
    ASSERT_TRUE(reachesAWait(waiter));
    ASSERT_EQ(SuspendThread(waiter.handle()), 0u);
    LeaveCriticalSection(&section);

    TestThread reacquirer([&] {
        EnterCriticalSection(&section);
        LeaveCriticalSection(&section);
    });
    EXPECT_FALSE(reacquirer.ends(300)) << "the section was not handed to the suspended waiter";
    ResumeThread(waiter.handle());
    EXPECT_TRUE(waiter.ends());
    EXPECT_TRUE(reacquirer.ends());
}

}  // namespace

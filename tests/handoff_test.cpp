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
#include <thread>
#include <vector>

namespace {

using test::reachesAWait;
using test::TestThread;

class HandOffSection : public test::SectionTest {};

TEST_F(HandOffSection, ServesWaitersInTheOrderTheyCame)
{
    EnterCriticalSection(&section);
    std::mutex orderMutex;
    std::vector<int> order;
    std::vector<std::unique_ptr<TestThread>> threads;
    threads.reserve(4);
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

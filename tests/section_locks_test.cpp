// The free-on-release lock's own promises, beside the rules of
// section_policy.h that it follows: the word that names a section's owner
// counts every change of hands, a spin's budget lasts about as long as it is
// meant to on this machine, and the lock's shortcut for a process alone is
// taken only while the process is alone.
#include "section_locks.h"
#include "support.h"

#include <sys/single_threaded.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace {

using win32_posix::HandCount;
using win32_posix::kThreadIdentityBits;
using win32_posix::OwnerWord;
using win32_posix::ThreadIdentity;

// A spinner knows that the section changed hands only by the count moving,
// so every take must move it by one, whoever takes and however often: past
// the count's wrap at 256, and beside the largest identity, which fills
// every bit below the count. A leave names nobody and leaves the count be.
TEST(OwnerWord, EachTakeAddsOneToTheCountOfChangesOfHands)
{
    constexpr int kTakes = 600;
    const ThreadIdentity owners[] = {1, 2, (ThreadIdentity{1} << kThreadIdentityBits) - 1};
    OwnerWord word;
    const HandCount start = word.hands();
    for (int take = 1; take <= kTakes; ++take) {
        const ThreadIdentity owner = owners[take % 3];
        const ThreadIdentity other = owners[(take + 1) % 3];
        word.take(owner);
        ASSERT_EQ(word.hands(), static_cast<HandCount>(start + take)) << "take " << take;
        ASSERT_TRUE(word.isHeldBy(owner)) << "take " << take;
        ASSERT_FALSE(word.isHeldBy(other)) << "take " << take;
        word.leave(owner);
        ASSERT_EQ(word.hands(), static_cast<HandCount>(start + take)) << "leave " << take;
        ASSERT_FALSE(word.isHeldBy(owner)) << "leave " << take;
    }
}

// The spin counts its looks, measured once per process in looks per
// microsecond, so that its budget lasts about twenty microseconds wherever
// it runs. A budget spent as the lock spends it, a pause and a read of a
// word for each look, is timed here several times, and the quickest run
// judged, so that a run the scheduler interrupts does not count. Loose
// bounds, a tenth and a hundred times the twenty microseconds: a machine's
// clock speed may change between the measurement and this run, and under an
// emulator on a busy host the measurement's short runs can come out at half
// the speed of later ones, but a budget counted in the wrong unit, or by the
// quick stay's length, is further off still.
TEST(SpinCalibration, GivesABudgetThatLastsAboutTwentyMicroseconds)
{
    const std::uint32_t budget = win32_posix::spinLengths().budget;
    const std::atomic<std::uint32_t> word{0};
    auto quickest = std::chrono::steady_clock::duration::max();
    for (int run = 0; run < 20; ++run) {
        const auto start = std::chrono::steady_clock::now();
        for (std::uint32_t look = 0; look < budget; ++look) {
            win32_posix::spinPause();
            static_cast<void>(word.load(std::memory_order_relaxed));
        }
        quickest = std::min(quickest, std::chrono::steady_clock::now() - start);
    }
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(quickest).count();
    EXPECT_GE(us, 2) << "a budget of " << budget << " looks";
    EXPECT_LE(us, 2000) << "a budget of " << budget << " looks";
}

// Alone in the process, the lock takes and frees its word with plain stores,
// and a release wakes nobody, since nobody can be asleep on it. Once a second
// thread exists that no longer holds: a release that still took the shortcut
// would leave a waiter asleep in front of a free section. The first enter
// and leave here come while the process is alone, so that a lock that looked
// only once would have seen it so. The waiter is asleep in the kernel before
// the release, so that only the release's wake can end its sleep (one not
// yet asleep would see the word change and come back); should it sleep on,
// a suspension wakes it, and it finds the section free once resumed, so
// that the test ends either way.
TEST(FreeOnReleaseLock, TakesItsShortcutForAProcessAloneOnlyWhileItIsAlone)
{
    if (!__libc_single_threaded)
        GTEST_SKIP() << "another thread ran in this process before the test, which needs a "
                        "process of its own, as CTest gives each test";
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    LeaveCriticalSection(&section);
    EnterCriticalSection(&section);

    std::atomic<bool> entered{false};
    test::TestThread waiter([&] {
        EnterCriticalSection(&section);
        entered = true;
        LeaveCriticalSection(&section);
    });
    ASSERT_FALSE(__libc_single_threaded);
    ASSERT_TRUE(test::eventually([&] {
        const pid_t tid = win32_posix::test_hooks::kernelThreadId(waiter.handle());
        return win32_posix::test_hooks::threadIsWaiting(waiter.handle()) &&
               test::kernelState(tid) == 'S';
    }));
    LeaveCriticalSection(&section);
    const bool ended = waiter.ends();
    EXPECT_TRUE(ended) << "the waiter slept on in front of a free section";
    if (!ended) {
        SuspendThread(waiter.handle());
        ResumeThread(waiter.handle());
    }
    EXPECT_TRUE(entered);
}

}  // namespace

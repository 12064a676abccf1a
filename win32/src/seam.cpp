// The seams' side of the build made for the interleaving tests; see seam.h.
// Only atomics are used, since a seam may be reached inside the suspend
// signal's handler.
#include "seam.h"
#include "win32_posix_test_hooks.h"

#include <atomic>

namespace win32_posix {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<test_hooks::SeamObserver> observer{nullptr};
std::atomic<bool> spinsRunOut{true};
// Where the spin's clock stands while spins may not run out.
std::atomic<Clock::rep> stoppedAt{0};

}  // namespace

void seam::reach(test_hooks::Seam point) noexcept
{
    if (const test_hooks::SeamObserver current = observer.load())
        current(point);
}

Clock::time_point seam::spinClock() noexcept
{
    // A clock that stands still ends no spin and lets no spinner's claim
    // lapse, whatever the spin's rules for time are.
    if (!spinsRunOut.load())
        return Clock::time_point(Clock::duration(stoppedAt.load()));
    return Clock::now();
}

void test_hooks::observeSeams(SeamObserver newObserver)
{
    observer.store(newObserver);
}

void test_hooks::letSpinsRunOut(bool mayRunOut)
{
    if (!mayRunOut)
        stoppedAt.store(Clock::now().time_since_epoch().count());
    spinsRunOut.store(mayRunOut);
}

}  // namespace win32_posix

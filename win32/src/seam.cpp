// The seams' side of the build made for the interleaving tests; see seam.h.
// Only atomics are used, since a seam may be reached inside the suspend
// signal's handler.
#include "seam.h"
#include "win32_posix_test_hooks.h"

#include <atomic>

namespace win32_posix {

namespace {

std::atomic<test_hooks::SeamObserver> observer{nullptr};
std::atomic<bool> spinsRunOut{true};

}  // namespace

void seam::reach(test_hooks::Seam point) noexcept
{
    if (const test_hooks::SeamObserver current = observer.load())
        current(point);
}

bool seam::spinsMayRunOut() noexcept
{
    return spinsRunOut.load();
}

void test_hooks::observeSeams(SeamObserver newObserver)
{
    observer.store(newObserver);
}

void test_hooks::letSpinsRunOut(bool mayRunOut)
{
    spinsRunOut.store(mayRunOut);
}

}  // namespace win32_posix

// The hooks of win32_posix_test_hooks.h, on the layer's own internals. They
// are built beside the layer, never into it, so only the tests that link
// them have them.
#include "suspend_signal.h"
#include "suspension.h"
#include "thread.h"
#include "win32_posix_test_hooks.h"

namespace win32_posix::test_hooks {

bool threadIsWaiting(HANDLE thread)
{
    ThreadLook look{};
    return lookUpThread(thread, look) && (look.state & SuspendState::kWaiting) != 0 &&
           (look.state & SuspendState::kNapping) == 0;
}

pid_t kernelThreadId(HANDLE thread)
{
    ThreadLook look{};
    return lookUpThread(thread, look) ? look.tid : 0;
}

bool threadIsParked(HANDLE thread)
{
    ThreadLook look{};
    return lookUpThread(thread, look) && (look.state & SuspendState::kParked) != 0;
}

DWORD suspendCount(HANDLE thread)
{
    ThreadLook look{};
    return lookUpThread(thread, look) ? SuspendState::countOf(look.state) : 0;
}

void runInsideDeferralZone(const std::function<void()> &body)
{
    const DeferSuspension zone;
    body();
}

int suspendSignal() noexcept
{
    return win32_posix::suspendSignal();
}

}  // namespace win32_posix::test_hooks

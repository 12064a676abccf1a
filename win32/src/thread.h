// What thread.cpp offers besides the Win32 calls: a look at a thread by its
// handle that changes nothing, for the tests' hooks, which are built beside
// the layer (win32/testing/test_hooks.cpp) and so cannot reach the handle
// table themselves. It stands on the state word (suspend_state.h) alone.
#pragma once

#include "suspend_state.h"

#include <windows.h>

#include <sys/types.h>

namespace win32_posix {

struct ThreadLook {
    SuspendState::Word state;  // the thread's suspend count and where it is
    pid_t tid;                 // the kernel's id of the thread, 0 until it has started
};

// The thread that handle names, as it is now; false for a handle that is not
// (or no longer) open.
bool lookUpThread(HANDLE handle, ThreadLook &look);

}  // namespace win32_posix

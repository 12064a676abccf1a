// What the layer's tests may ask of its internals, and nothing else may: the
// program and other users see windows.h alone.
#pragma once

#include "win32_posix_seams.h"

#include <windows.h>

#include <sys/types.h>

#include <functional>

namespace win32_posix::test_hooks {

// Whether the thread is inside one of the layer's waits (for a section, say),
// so that a test can hand-shake with a thread that has started waiting, and
// suspend it there without a signal. A section's nap does not count: it ends
// by itself a moment later, and the thread runs its own code before it waits
// again.
bool threadIsWaiting(HANDLE thread);

// The kernel's id of the thread, so that a test can aim a signal at it or
// read its account in /proc, even before its routine has begun; 0 for a
// handle that is not open or a thread that has not started yet.
pid_t kernelThreadId(HANDLE thread);

// Whether the thread is stopped by a suspension, not merely due to stop, so
// that a test can tell a SuspendThread that returned once its target stopped
// from one that returned while the target still ran.
bool threadIsParked(HANDLE thread);

// Runs body on the calling thread inside one of the deferral zones that the
// layer opens around its own locks, where a suspension only takes note and
// the thread stops as the zone closes.
void runInsideDeferralZone(const std::function<void()> &body);

// The thread's suspend count, so that a test can tell that a SuspendThread
// still waiting for its target to stop has already raised the count.
DWORD suspendCount(HANDLE thread);

// The signal that the layer stops a running thread with, so that a test can
// block it, look for it in the kernel's account of a thread, or take it.
int suspendSignal() noexcept;

// The seams' calls, in the build of the layer made for the interleaving
// tests alone (win32_posix_seams.h). observer hears of each seam a thread
// reaches; null stops the reports.
void observeSeams(SeamObserver observer);

// Whether the spins that start from now on may run out. While they may not,
// a thread that spins on a section goes on until it takes the section or
// sees it change hands quickly, however long the test takes to act: the spin
// no longer depends on how quickly the test's threads are scheduled.
void letSpinsRunOut(bool mayRunOut);

}  // namespace win32_posix::test_hooks

// The seams of the layer: points in its code where a test can see a thread
// arrive, or hold it there, to force an interleaving that the scheduler gives
// only now and then. The layer reports them only in the build made for its
// interleaving tests (win32_posix_seams; see src/seam.h), where the seams'
// calls in win32_posix_test_hooks.h exist; in every other build they compile
// to nothing. Apart from those calls so that the layer's seam.h can take this
// list without the rest of the hooks.
#pragma once

namespace win32_posix::test_hooks {

enum class Seam {
    futexWait,       // about to sleep in the kernel on a futex, to be woken or to nap
    futexWake,       // about to ask the kernel to wake a futex's sleepers
    spinBegins,      // found a section taken and begins to spin on it
    spinCalibrates,  // about to measure what a spin's look is worth
    spinLooksAgain,  // a spinner is about to look at its section again
    spinSawItFree,   // a spinner saw its section free and is about to take it
    sleepReturned,   // back from the kernel in a layer wait, before it looks at its count
    parkSawNoCount,  // a parked thread saw its count at zero, before it unparks
};

// Called on the thread that reaches a seam, possibly inside the suspend
// signal's handler, so it must be async-signal-safe. It may hold the thread
// at spinSawItFree, sleepReturned and parkSawNoCount, where the thread holds
// nothing that another thread needs.
using SeamObserver = void (*)(Seam);

}  // namespace win32_posix::test_hooks

// What the layer's tests may ask of its internals, and nothing else may: the
// program and other users see windows.h alone.
#pragma once

#include <windows.h>

namespace win32_posix {

int suspendSignal() noexcept;

namespace test_hooks {

// Whether the thread is inside one of the layer's waits (for a section, say),
// so that a test can hand-shake with a thread that has started waiting, and
// suspend it there without a signal. A section's nap does not count: it ends
// by itself a moment later, and the thread runs its own code before it waits
// again.
bool threadIsWaiting(HANDLE thread);

}  // namespace test_hooks

}  // namespace win32_posix

// Seams for the layer's interleaving tests (win32/testing/): in the build of
// the layer made for them (WIN32_POSIX_TEST_SEAMS), each WIN32_POSIX_SEAM
// tells a test's observer that the calling thread has got there, and a test
// can make spins endless, so that it can hold a thread at a point and order
// the others around it, where the scheduler would give that interleaving only
// now and then. In every other build a seam is nothing at all and every spin
// may run out, so the seams cost the layer nothing.
//
// A leaf: of the layer it includes only the list of seams (in win32/testing/),
// and any unit may use it.
#pragma once

#if defined(WIN32_POSIX_TEST_SEAMS)
#include "win32_posix_seams.h"
#endif

namespace win32_posix {

#if defined(WIN32_POSIX_TEST_SEAMS)

namespace seam {
void reach(test_hooks::Seam point) noexcept;
bool spinsMayRunOut() noexcept;
}  // namespace seam

#define WIN32_POSIX_SEAM(point) ::win32_posix::seam::reach(::win32_posix::test_hooks::Seam::point)

// Whether a spin that starts now ends when its budget is spent; a test may
// say no.
inline bool spinsMayRunOut() noexcept
{
    return seam::spinsMayRunOut();
}

#else

#define WIN32_POSIX_SEAM(point) static_cast<void>(0)

constexpr bool spinsMayRunOut() noexcept
{
    return true;
}

#endif

}  // namespace win32_posix

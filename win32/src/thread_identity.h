// A thread's name as a critical section's owner. Win32 names an owner by its
// thread id; POSIX has no id that outlives reuse (a pthread_t, a kernel tid
// and the address of a thread-local all come back for later threads), so the
// layer draws its own from a process-wide count, the first time a thread
// asks. A section whose owner has exited then stays held for everyone else,
// as on Windows, instead of passing to whichever thread is given the dead
// owner's stack or id next.
//
// A leaf: it includes nothing of the layer's, and any unit may use it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace win32_posix {

// 64 bits on every build, so that the count cannot run out within a process's
// life however many threads it creates; zero names nobody.
using ThreadIdentity = std::uint64_t;
constexpr ThreadIdentity kNoThread = 0;

// Identities stay below 2^56, so that a section can keep a count of its own in
// the top byte of the word that names its owner (section_locks.h). A process
// would have to start a thread every nanosecond for two years to use them up;
// one that did would stop rather than give a new thread an old identity.
constexpr int kThreadIdentityBits = 56;

namespace detail {
// Constant-initialised, so that reading it needs no initialiser call and a
// thread the layer did not start (the main thread, a std::thread) gets an
// identity the same way on first use.
inline constinit thread_local ThreadIdentity tlsIdentity = kNoThread;

[[gnu::noinline, gnu::cold]] inline ThreadIdentity drawThreadIdentity() noexcept
{
    // Only uniqueness matters, and the fetch-and-add gives it in any order.
    static constinit std::atomic<ThreadIdentity> next{kNoThread + 1};
    tlsIdentity = next.fetch_add(1, std::memory_order_relaxed);
    if (tlsIdentity >> kThreadIdentityBits != 0)
        std::abort();
    return tlsIdentity;
}
}  // namespace detail

// The calling thread's identity, unique among all the threads the process has
// ever had. After the first call it is one thread-local load.
inline ThreadIdentity currentThreadIdentity() noexcept
{
    const ThreadIdentity identity = detail::tlsIdentity;
    if (identity != kNoThread) [[likely]]
        return identity;
    return detail::drawThreadIdentity();
}

}  // namespace win32_posix

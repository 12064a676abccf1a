// The word that names a critical section's owner, and the write prefetch that
// enter and leave begin with. Both are plain C++ atomics and compiler
// builtins over the section's own memory: nothing here asks the kernel for
// anything, so an owner can be named and cleared in a few instructions on
// the cache line that the lock word shares.
#pragma once

#include "check.h"
#include "platform.h"
#include "section_policy.h"
#include "thread_identity.h"

#include <atomic>
#include <cstdint>

namespace win32_posix {

// Asks for the cache line at address in the state that a write needs. A
// thread that is about to write a line held by another CPU would otherwise
// read it first, sharing it, and then win it again to write it: two moves of
// the line where one does. On x86-64 that takes prefetchw, which compilers
// emit only when told the CPU has it; the 64-bit CPUs that predate it decode
// it as a no-op. Elsewhere the compiler's own write prefetch does: a store
// prefetch on arm64, whatever the target has, or nothing, on others.
inline void prefetchForWrite(const void *address) noexcept
{
#if defined(__x86_64__)
    asm volatile("prefetchw %0" ::"m"(*static_cast<const char *>(address)));
#else
    __builtin_prefetch(address, 1, 3);
#endif
}

// A section's owner and how many times the section has changed hands, in one
// word: the owner's ThreadIdentity in the low kThreadIdentityBits bits
// (kNoThread while nobody owns it) and the HandCount in the top byte. Only
// an owner writes it: a new owner adds one to the count as it names itself,
// with a plain store on the cache line that it has just won with the lock
// word, and a leaving owner clears its name. Other threads read it to learn
// that they are not the owner, which no value of the word can tell them
// wrongly, since no other thread ever has their identity; a spinner reads
// the count to see the section change hands.
//
// Platform: the atomics (platform.h), so that the memory-order check
// (win32/check/) compiles this header too.
template <class Platform>
class BasicOwnerWord {
public:
    // Compares the identity bits alone, shifted clear of the count.
    bool isHeldBy(ThreadIdentity thread) const noexcept
    {
        return (word_.load(std::memory_order_relaxed) ^ thread) << kCountBits == 0;
    }
    // The word names nobody when its lock is taken: whoever released the lock
    // last had cleared its name first.
    void take(ThreadIdentity thread) noexcept
    {
        const std::uint64_t before = word_.load(std::memory_order_relaxed);
        WIN32_POSIX_CHECK((before & kIdentityMask) == kNoThread);
        word_.store(before + kOneChange + thread, std::memory_order_relaxed);
    }
    void leave(ThreadIdentity thread) noexcept
    {
        const std::uint64_t before = word_.load(std::memory_order_relaxed);
        WIN32_POSIX_CHECK((before & kIdentityMask) == thread);
        word_.store(before - thread, std::memory_order_relaxed);
    }
    HandCount hands() const noexcept
    {
        return static_cast<HandCount>(word_.load(std::memory_order_relaxed) >> kThreadIdentityBits);
    }

private:
    static constexpr int kCountBits = 64 - kThreadIdentityBits;
    static_assert(kCountBits == 8, "the count is a HandCount");
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
    static constexpr std::uint64_t kOneChange = std::uint64_t{1} << kThreadIdentityBits;
    static constexpr std::uint64_t kIdentityMask = kOneChange - 1;

    typename Platform::template Atomic<std::uint64_t> word_{kNoThread};
};

using OwnerWord = BasicOwnerWord<AtomicPlatform>;
static_assert(sizeof(OwnerWord) == 8);

}  // namespace win32_posix

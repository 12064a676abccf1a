// The two release policies a critical section can be built with. Both sleep
// through suspendableWait, so a thread waiting for a section is a waiting
// thread that stops by itself when suspended. The layer is built with one of
// them (see critical_section.cpp); the other exists to show the other outcome
// of the suspended-waiter run.
#pragma once

#include "suspension.h"

#include <sys/single_threaded.h>

#include <climits>

namespace win32_posix {

// The release policy of today's Windows: a release leaves the section free
// and wakes one waiter, which must then take the section like any other
// thread. A waiter that is suspended when the section is released does not
// own it, and the releasing thread can take it straight back; that is why the
// suspended-waiter run gets its section again.
class FreeOnReleaseLock {
public:
    // The lock word's states. A thread that has slept takes the word as
    // kTakenWithSleepers, since it cannot know whether others still sleep,
    // so that its release wakes one if there are.
    enum : std::uint32_t {
        kFree = 0,
        kTaken = 1,              // nobody sleeps on the word
        kTakenWithSleepers = 2,  // somebody may sleep on the word: a release wakes one
    };

    // What a release did, for whoever reports it.
    struct Released {
        bool wokeWaiter;  // the kernel woke a thread asleep on the word
        bool handedOver;  // always false: this policy leaves the section free
    };

    bool tryAcquire() noexcept
    {
        if (__libc_single_threaded && word_.load(std::memory_order_relaxed) == kFree) {
            // Alone in the process, nobody can race for the word, so a plain
            // store does; this is what glibc's own mutexes do, and the run's
            // first enter comes before thread B exists. Creating a thread
            // orders these stores before anything the new thread does.
            word_.store(kTaken, std::memory_order_relaxed);
            return true;
        }
        std::uint32_t expected = kFree;
        return word_.compare_exchange_strong(expected, kTaken);
    }

    // No spinning: a thread that finds the section taken sleeps at once,
    // which on a machine with few cores leaves the owner the whole core and
    // measured faster than spinning.
    void acquireContended()
    {
        // Where others already sleep, join them without writing the word: a
        // write would pull its cache line away from the owner for nothing.
        if (word_.load(std::memory_order_relaxed) == kTakenWithSleepers)
            suspendableWait(word_, kTakenWithSleepers, Deadline::never());
        while (word_.exchange(kTakenWithSleepers) != kFree)
            suspendableWait(word_, kTakenWithSleepers, Deadline::never());
    }

    // The word is free once this returns; it is not touched afterwards, only
    // its address is passed to the kernel to wake a sleeper.
    Released release() noexcept
    {
        // Alone in the process there is nobody asleep to wake.
        if (__libc_single_threaded) {
            word_.store(kFree, std::memory_order_relaxed);
            return {false, false};
        }
        if (word_.exchange(kFree) != kTakenWithSleepers)
            return {false, false};
        return {futexWake(word_, 1) > 0, false};
    }

private:
    std::atomic<std::uint32_t> word_{kFree};
};

// The release policy of older Windows, built only to show the other outcome:
// a release hands the section straight to the thread that has waited
// longest, even if that thread is suspended. Tickets give the order: each
// thread that wants the section draws the next one, and a release serves the
// next ticket.
//
// Both counters share one futex word, the next ticket in the high half and
// the ticket being served in the low half, so that the one atomic step that
// hands the section over also says whether anybody waits, and nothing of the
// section is read or written after it (Win32 promises no access to a section
// after its release). Each half counts modulo 2^16, which allows that many
// threads at once.
class HandOffLock {
public:
    struct Released {
        bool wokeWaiter;
        bool handedOver;
    };

    // Every thread draws a ticket, even when the section is free.
    bool tryAcquire() noexcept { return false; }

    void acquireContended()
    {
        const std::uint32_t drawn = word_.fetch_add(kOneTicket);
        const std::uint32_t ticket = drawn >> 16;
        for (std::uint32_t now = drawn; serving(now) != ticket; now = word_.load())
            suspendableWait(word_, now, Deadline::never());
    }

    Released release() noexcept
    {
        std::uint32_t before = word_.load();
        while (!word_.compare_exchange_weak(before, (before & kNextMask) | ((before + 1) & kServingMask))) {
        }
        // The releaser holds the ticket being served; any ticket drawn after
        // it belongs to a waiter, which now owns the section.
        const bool waiters = static_cast<std::uint16_t>((before >> 16) - serving(before)) > 1;
        // Only the holder of the next ticket can go on, but a futex cannot
        // pick it out, so every waiter looks.
        const bool woken = waiters && futexWake(word_, INT_MAX) > 0;
        return {woken, waiters};
    }

private:
    static constexpr std::uint32_t kOneTicket = 1u << 16;
    static constexpr std::uint32_t kNextMask = 0xFFFF0000u;
    static constexpr std::uint32_t kServingMask = 0x0000FFFFu;

    static std::uint32_t serving(std::uint32_t word) { return word & kServingMask; }

    std::atomic<std::uint32_t> word_{0};
};

}  // namespace win32_posix

// The two release policies a critical section can be built with. Both sleep
// only in the layer's suspendable waits, so a thread waiting for a section
// is a waiting thread that stops by itself when suspended. The layer is
// built with one of them (see critical_section.cpp); the other exists to
// show the other outcome of the suspended-waiter run.
#pragma once

#include "suspension.h"

#include <sys/single_threaded.h>

#include <chrono>
#include <climits>

namespace win32_posix {

// The release policy of today's Windows: a release leaves the section free
// and wakes one waiter, which must then take the section like any other
// thread. A waiter that is suspended when the section is released does not
// own it, and the releasing thread can take it straight back; that is why the
// suspended-waiter run gets its section again.
//
// The lock word holds a "taken" bit, a "marked" bit and, above them, a count
// of sleepers: threads that have registered to sleep on the word and are not
// yet back from that wait. A thread sleeps only on a word that is taken and
// marked; a release clears both bits in one compare-and-swap and wakes one
// sleeper if the word it replaced was marked and counted one. So a release
// learns whether to wake from the same atomic step that frees the word, and
// touches nothing of the section afterwards.
//
// Why a count. Critical sections are short: on a machine with few cores, a
// futex call takes longer than the owner's whole stay, so most calls find
// nothing to do, a wait returning at once because the word has changed, a
// wake finding nobody asleep. Without a count, a thread that took the word
// after sleeping had to take it marked, since it could not know whether
// others still slept, and its release entered the kernel to wake nobody;
// meanwhile the other CPU took the section, the releaser found it taken on
// its next enter, slept, and the pair went round again. With the count, such
// a thread marks the word only if others are still registered.
//
// Why a nap. A thread that finds the section taken first naps on the word,
// for kNap, before it registers. A nap is a futex wait that no release
// wakes, so it costs the owner nothing: the kernel puts the napper to sleep
// only if the word still holds the taken value it saw, and if the owner has
// left by then, the napper is back at once and takes the section. If the
// owner is still inside, the napper is off its CPU for the nap, and the owner,
// which usually comes straight back for more, enters and leaves the section
// without a collision or a system call all that while. Registering at once
// does worse: critical sections are short, so the owner has usually left
// before the kernel compares the word for the sleep. The wait then returns
// at once, the owner's release has entered the kernel to wake nobody, and
// the section changes hands on every collision, its cache lines with it.
// (A yield in place of the nap only helps where other work is ready to run,
// and spinning hands the section over faster still.) The price is latency:
// a napper that the owner leaves for good notices only when its nap ends,
// kNap plus the kernel's timer slack (50 us by default) at most. It naps
// once per enter: a thread woken from its registered sleep that finds the
// section taken again registers straight away.
//
// Why no wake-up is lost. Let C sleep on the word. Nothing but a release
// clears the mark, so the first release after C went to sleep finds the word
// marked and C counted, and wakes one sleeper, W. If W is not C, W comes
// back, leaves the count (C is still in it) and either takes the section,
// marking it because of C, or finds it taken, marks it and sleeps again:
// either way the next release wakes again. A thread that takes the section
// without sleeping sets only the taken bit and leaves the mark alone. A
// registered thread that is not yet asleep when a release comes finds the
// word changed, so its wait returns at once. If W turns out to be suspended,
// suspendableWait hands its wake to another sleeper, which takes W's place
// above; W stays counted while it is parked, which costs at most a wake that
// finds nobody now and then. A napper is neither counted nor woken: the
// kernel passes it by (futexNap), so no wake is ever spent on it.
class FreeOnReleaseLock {
public:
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
        // Sets the bit whatever the count says (one locked bit-test-and-set),
        // so that a suspended sleeper, which stays counted, sends nobody
        // down the slow path.
        return (word_.fetch_or(kTaken) & kTaken) == 0;
    }

    void acquireContended()
    {
        if (const std::uint32_t taken = word_.load(); (taken & kTaken) != 0)
            suspendableNap(word_, taken, Deadline::in(kNap));

        std::uint32_t word = word_.load();
        for (;;) {
            if ((word & kTaken) == 0) {
                // Marked only if others are still registered, so that this
                // thread's release wakes nobody when nobody sleeps.
                if (word_.compare_exchange_weak(word, word | kTaken |
                                                          (word >= kOneSleeper ? kMarked : 0)))
                    return;
            } else if (word_.compare_exchange_weak(word, (word + kOneSleeper) | kMarked)) {
                suspendableWait(word_, (word + kOneSleeper) | kMarked, Deadline::never());
                word = word_.fetch_sub(kOneSleeper) - kOneSleeper;
            }
        }
    }

    // The word is free once the compare-and-swap is done; it is not touched
    // afterwards, only its address is passed to the kernel to wake a sleeper.
    Released release() noexcept
    {
        // Alone in the process there is nobody asleep to wake.
        if (__libc_single_threaded) {
            word_.store(kFree, std::memory_order_relaxed);
            return {false, false};
        }
        // Guesses the word of a section nobody waits for, the usual case.
        std::uint32_t word = kTaken;
        while (!word_.compare_exchange_weak(word, word & ~(kTaken | kMarked))) {
        }
        // A sleeper may have come back from its wait and left the count
        // since it marked the word.
        const bool wake = (word & kMarked) != 0 && word >= kOneSleeper;
        return {wake && futexWake(word_, 1) > 0, false};
    }

private:
    // Long enough for an owner that stays a few microseconds; the timer
    // slack makes even a shorter nap last tens of microseconds.
    static constexpr std::chrono::microseconds kNap{20};

    // The lock word, bit by bit; free is all of them clear.
    static constexpr std::uint32_t kFree = 0;
    static constexpr std::uint32_t kTaken = 1;
    static constexpr std::uint32_t kMarked = 2;      // a sleeper may need this release's wake
    static constexpr std::uint32_t kOneSleeper = 4;  // the bits above count the sleepers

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
        while (!word_.compare_exchange_weak(before,
                                            (before & kNextMask) | ((before + 1) & kServingMask))) {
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

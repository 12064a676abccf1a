// The two release policies a critical section can be built with. Both sleep
// only in the layer's suspendable waits, so a thread waiting for a section
// is a waiting thread that stops by itself when suspended. The layer is
// built with one of them (see critical_section.cpp); the other exists to
// show the other outcome of the suspended-waiter run.
#pragma once

#include "suspension.h"

#include <sys/single_threaded.h>

#include <algorithm>
#include <chrono>
#include <climits>

namespace win32_posix {

// The release policy of today's Windows: a release leaves the section free
// and wakes one waiter, which must then take the section like any other
// thread. A waiter that is suspended when the section is released does not
// own it, and the releasing thread can take it straight back; that is why the
// suspended-waiter run gets its section again.
//
// The lock word says whether the section is held and, while it is, whether
// a sleeper may need the release's wake (a mark); its upper bits count
// releases. A thread sleeps only on a marked word. A release adds one step
// to the word, which frees it and advances the count in one atomic
// instruction, wakes one sleeper if the word it replaced was marked, and
// touches nothing of the section afterwards: it learns whether to wake from
// the same atomic step that frees the word. Beside the word, a count of
// sleepers says how many threads have registered to sleep on it and are not
// yet back from that wait.
//
// Why a count of sleepers. Critical sections are short: on a machine with
// few cores, a futex call takes longer than the owner's whole stay, so most
// calls find nothing to do, a wait returning at once because the word has
// changed, a wake finding nobody asleep. Without a count, a thread that took
// the word after sleeping had to take it marked, since it could not know
// whether others still slept, and its release entered the kernel to wake
// nobody; meanwhile the other CPU took the section, the releaser found it
// taken on its next enter, slept, and the pair went round again. With the
// count, such a thread marks the word only if others are still registered.
// The count lives outside the word so that the release stays one addition,
// which costs what an exchange costs, where keeping a count in the word
// needs a compare-and-swap.
//
// A thread that finds the section taken first spins, then either naps or
// registers to sleep, choosing by what the spin saw.
//
// Why a spin. Where the owner leaves the section for a while between its
// stays, the quickest way in is to watch the word and take it once it is
// free: that costs no system call on either side, and the waiter gets in
// within a fraction of a microsecond of the release, as glibc's adaptive
// mutex does. The spin only reads the word between pauses that double up to
// a few hundred nanoseconds, so that it does not keep pulling the word's
// cache line from the owner, and it tries to take the word only when it has
// seen the same free word twice in a row: a word free once may be an owner
// passing between two stays, which is best left to go on alone. At most one
// thread spins on a section at a time, so that with more threads than CPUs
// the spinners do not take the CPUs that the owner and the work outside the
// section need; the others go straight to the nap. A spin lasts at most
// twice what recent spins on the section needed, between 2 and 20
// microseconds (a spin that outlasted its hold counts as needing all of its
// time), so a section whose owners stay long lets its spinner wait out a
// whole stay, and one whose owners leave quickly does not spin long for
// nothing.
//
// Why a nap, if the section changed hands. If the count of releases moves
// while the spinner never caught the word free, an owner is taking the
// section straight back, as a thread in a tight loop does, or a crowd is
// passing it round. Taking the section from such an owner moves its cache
// lines to another CPU at every collision, which is the costliest thing to
// do here. So the thread naps on the word: a futex wait that no release
// wakes, so that it costs the owner nothing. The kernel puts the napper to
// sleep only if the word still holds the value it saw; if the owner has left
// by then, the napper is back at once and takes the section. If not, the
// napper is off its CPU for the nap, and the owner, which usually comes
// straight back for more, enters and leaves the section without a collision
// or a system call all that while. A thread that could not spin because
// another one does naps too.
//
// Why the nap grows. With more threads than CPUs, a napper that comes back
// after a short nap finds a crowd: it collides again at once, and so does
// every other thread that comes back, so both CPUs keep running threads of
// the same section and its cache lines keep moving between them. A thread
// that collides again soon after its last nap therefore naps twice as long,
// up to kLongestNap, until the crowd thins to about one thread per section.
// A thread that has not collided for a while starts again from a short nap.
// The nap's price is latency: a napper that the owner leaves for good
// notices only when its nap ends.
//
// Why a registered sleep at once, if one stay outlasted the spin. The owner
// is staying long, so a nap would only add its length to the wait, and the
// futex calls cost little beside such a stay. The thread registers, marks
// the word and sleeps until the release wakes it. A thread woken from its
// registered sleep that finds the section taken again registers straight
// away; it spins and naps at most once per enter.
//
// Why no wake-up is lost. Let C sleep on the marked word. C counted itself
// before it slept, and nothing but a release clears the mark, so the first
// release after C went to sleep finds the word marked and wakes one sleeper,
// W. If W is not C, W comes back, leaves the count (C is still in it) and
// either takes the section, marking it because of C, or finds it taken,
// marks it and sleeps again: either way the next release wakes again. A
// thread that takes the section without sleeping (at once, or at the end of
// its spin) takes it unmarked; a sleeper that comes later marks it itself. A
// registered thread that is not yet asleep when a release comes finds the
// word changed, so its wait returns at once. If W turns out to be
// suspended, suspendableWait hands its wake to another sleeper, which takes
// W's place above; W stays counted while it is parked, which costs at most a
// wake that finds nobody now and then. A napper is neither counted nor
// woken: the kernel passes it by (futexNap), so no wake is ever spent on it.
// A spinner sleeps nowhere and takes no wake.
//
// Suspension. A nap and a registered sleep are suspension points, like
// every wait of the layer. A spin is the thread's running code as far as
// suspension goes: a suspend signal stops it there. The only thing it holds
// while it spins is the section's spinner flag, which no suspender or
// resumer needs; while a suspended spinner keeps it, other threads of that
// section nap instead of spinning.
class FreeOnReleaseLock {
public:
    // What a release did, for whoever reports it.
    struct Released {
        bool wokeWaiter;  // the kernel woke a thread asleep on the word
        bool handedOver;  // always false: this policy leaves the section free
    };

    bool tryAcquire() noexcept
    {
        std::uint32_t word = word_.load(std::memory_order_relaxed);
        if (word & kHeld)
            return false;
        if (__libc_single_threaded) {
            // Alone in the process, nobody can race for the word, so a plain
            // store does; this is what glibc's own mutexes do, and the run's
            // first enter comes before thread B exists. Creating a thread
            // orders these stores before anything the new thread does. Nobody
            // can be watching the count of releases either, so it may start
            // again from zero.
            word_.store(kHeld, std::memory_order_relaxed);
            return true;
        }
        return word_.compare_exchange_strong(word, heldFrom(word));
    }

    void acquireContended()
    {
        std::uint32_t word = word_.load();
        if (word & kHeld) {
            const Spin spin = spinFor(word);
            if (spin == Spin::acquired)
                return;
            // A long hold goes straight to a registered sleep, so that its
            // release wakes this thread at once; anything else naps.
            if (spin != Spin::heldThroughout) {
                if (const std::uint32_t taken = word_.load(); taken & kHeld)
                    suspendableNap(word_, taken, nextNapEnd());
            }
            word = word_.load();
        }
        for (;;) {
            if (!(word & kHeld)) {
                // Marked only if others are still registered, so that this
                // thread's release wakes nobody when nobody sleeps.
                if (word_.compare_exchange_weak(word, heldFrom(word) |
                                                          (sleepers_.load() > 0 ? kMarked : 0)))
                    return;
            } else if ((word & kMarked) || word_.compare_exchange_weak(word, word | kMarked)) {
                // Where the word is marked already, this thread joins the
                // sleepers without writing it, which would pull its cache
                // line away from the owner for nothing.
                sleepers_.fetch_add(1);
                suspendableWait(word_, word | kMarked, Deadline::never());
                sleepers_.fetch_sub(1);
                word = word_.load();
            }
        }
    }

    // The word is free once the addition is done; it is not touched
    // afterwards, only its address is passed to the kernel to wake a sleeper.
    Released release() noexcept
    {
        // Alone in the process there is nobody asleep to wake.
        if (__libc_single_threaded) {
            word_.store(0, std::memory_order_relaxed);
            return {false, false};
        }
        if (!(word_.fetch_add(kHeld) & kMarked))
            return {false, false};
        return {futexWake(word_, 1) > 0, false};
    }

private:
    // The lock word. Bit 1 says the section is held and bit 0, while it is,
    // that a sleeper may need the release's wake. A release adds kHeld,
    // which clears bit 1 and carries into the bits above it, so those count
    // releases: a thread that sees the count move knows the section changed
    // hands, even if it never saw it free. Bit 0 may stay set on a free word,
    // where it means nothing; whoever takes the word sets it afresh.
    static constexpr std::uint32_t kMarked = 1;
    static constexpr std::uint32_t kHeld = 2;
    static constexpr std::uint32_t kState = kMarked | kHeld;

    // The held, unmarked word that taking the free word holding free gives.
    static constexpr std::uint32_t heldFrom(std::uint32_t free) noexcept
    {
        return (free & ~kState) | kHeld;
    }

    enum class Spin {
        acquired,        // took the section
        changedHands,    // someone else took it after a release
        heldThroughout,  // one hold outlasted the spin
        notSpun,         // another thread spins on this section
    };

    // How long a spin may last: twice what recent spins needed to find the
    // section free, within these bounds. A spin that outlasts its hold
    // counts as having needed the whole budget, so a section whose holds
    // are long lets its spins grow up to kLongestSpin, about a twentieth of
    // a scheduler slice; one whose owners leave quickly keeps them short.
    static constexpr std::chrono::nanoseconds kShortestSpin{2000};
    static constexpr std::chrono::nanoseconds kLongestSpin{20000};
    // Pauses between two looks at the word, doubling up to this many (each
    // pause is some tens of nanoseconds), so that a spinner reads the word,
    // and so pulls its cache line from the owner, a few times per
    // microsecond at most.
    static constexpr int kMostPauses = 8;

    Spin spinFor(std::uint32_t taken)
    {
        if (spinning_.load(std::memory_order_relaxed) ||
            spinning_.exchange(true, std::memory_order_acquire))
            return Spin::notSpun;
        const auto start = std::chrono::steady_clock::now();
        const auto budget =
            std::clamp(2 * std::chrono::nanoseconds(spinNeeded_.load(std::memory_order_relaxed)),
                       kShortestSpin, kLongestSpin);
        const auto end = start + budget;
        const std::uint32_t releasesSeen = taken & ~kState;
        std::uint32_t freeSeen = kHeld;  // no free word seen yet
        int pauses = 1;
        Spin outcome;
        for (;;) {
            for (int i = 0; i < pauses; ++i)
                __builtin_ia32_pause();
            std::uint32_t word = word_.load(std::memory_order_relaxed);
            if (!(word & kHeld)) {
                // The same free word twice in a row: the owner has left for
                // a while, so the section is this thread's to take. Once
                // only, it may be an owner passing between two holds, which
                // is best left to go on alone.
                if (word == freeSeen) {
                    outcome = word_.compare_exchange_strong(word, heldFrom(word))
                                  ? Spin::acquired
                                  : Spin::changedHands;
                    break;
                }
                freeSeen = word;
                pauses = 1;
            } else if ((word & ~kState) != releasesSeen) {
                outcome = Spin::changedHands;
                break;
            } else {
                pauses = std::min(2 * pauses, kMostPauses);
            }
            if (std::chrono::steady_clock::now() >= end) {
                outcome = Spin::heldThroughout;
                break;
            }
        }
        if (outcome != Spin::changedHands) {
            const auto needed =
                outcome == Spin::acquired ? std::chrono::steady_clock::now() - start : budget;
            const auto before = spinNeeded_.load(std::memory_order_relaxed);
            spinNeeded_.store(before + static_cast<std::int32_t>(
                                           (std::chrono::nanoseconds(needed).count() - before) / 8),
                              std::memory_order_relaxed);
        }
        spinning_.store(false, std::memory_order_release);
        return outcome;
    }

    // The first nap is long enough for an owner that stays a few
    // microseconds; the timer slack makes even a shorter one last tens of
    // microseconds. Each collision within kStreak of the planned end of the
    // thread's last nap doubles the nap, up to kLongestNap, which stays
    // below the scheduler's base slice of 0.75 ms: the owner then runs alone
    // for about as long as the scheduler would give it before the napper's
    // turn anyway.
    static constexpr std::chrono::microseconds kFirstNap{20};
    static constexpr std::chrono::microseconds kLongestNap{640};
    static constexpr std::chrono::microseconds kStreak{1000};

    // The calling thread's naps, across every section: a thread that keeps
    // colliding is in a crowd, whichever section it collides on.
    struct NapStreak {
        std::chrono::steady_clock::time_point lastNapEnds;
        std::chrono::microseconds lastNap;
    };
    static constinit inline thread_local NapStreak napStreak{};

    static Deadline nextNapEnd() noexcept
    {
        const auto now = std::chrono::steady_clock::now();
        NapStreak &streak = napStreak;
        streak.lastNap = now - streak.lastNapEnds < kStreak
                             ? std::clamp(2 * streak.lastNap, kFirstNap, kLongestNap)
                             : kFirstNap;
        streak.lastNapEnds = now + streak.lastNap;
        return Deadline::at(streak.lastNapEnds);
    }

    std::atomic<std::uint32_t> word_{0};
    // Threads registered to sleep on the word and not yet back from that
    // wait. Only threads that find the word free after sleeping read it.
    std::atomic<std::uint32_t> sleepers_{0};
    // Whether a thread spins on the section; at most one does.
    std::atomic<bool> spinning_{false};
    // What recent spins needed, in nanoseconds, as a running average;
    // written only by the one spinner.
    std::atomic<std::int32_t> spinNeeded_{0};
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

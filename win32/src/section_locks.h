// The two release policies a critical section can be built with. Both sleep
// only in the layer's suspendable waits, so a thread waiting for a section
// is a waiting thread that stops by itself when suspended. The layer is
// built with one of them (see critical_section.cpp); the other exists to
// show the other outcome of the suspended-waiter run.
#pragma once

#include "seam.h"
#include "suspension.h"

#include <sys/single_threaded.h>

#include <algorithm>
#include <chrono>
#include <climits>

namespace win32_posix {

// One pause between two looks of a spin. It tells the core that the thread
// only waits, so that a sibling hyperthread gets its share and the look
// after a release is not thrown away as a memory-order mis-speculation.
// x86 has an instruction for it. On arm64, yield does nothing on most
// cores, so the pause is an isb, which stalls for a time of the same order.
// Elsewhere a compiler barrier keeps the loop a loop, so that any other
// architecture builds, spinning a little faster.
inline void spinPause() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("isb" ::: "memory");
#else
    asm volatile("" ::: "memory");
#endif
}

// The release policy of today's Windows: a release leaves the section free
// and wakes one waiter, which must then take the section like any other
// thread. A waiter that is suspended when the section is released does not
// own it, and the releasing thread can take it straight back; that is why the
// suspended-waiter run gets its section again.
//
// The lock word says whether the section is free, held, or held with a mark
// that a sleeper may need the release's wake. A thread sleeps only on a
// marked word. A release exchanges the word for free, wakes one sleeper if
// the word it replaced was marked, and touches nothing of the section
// afterwards: it learns whether to wake from the same atomic step that frees
// the word. Beside the word, a count of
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
// The count lives outside the word so that the release stays one exchange,
// where keeping a count in the word needs a compare-and-swap.
//
// A thread that finds the section taken first spins, then either naps or
// registers to sleep, choosing by what the spin saw.
//
// Why a spin. Where the owner leaves the section for a while between its
// stays, the quickest way in is to watch the word and take it once it is free:
// that costs no system call on either side, and the waiter gets in within a
// fraction of a microsecond of the release, as glibc's adaptive mutex does.
// The spin reads the word after every pause, a few tens of nanoseconds
// apart, and takes it when it sees it free with nobody having taken it since
// its last look, that is when the owner it waited for has left. Looking that
// often costs the owner nothing: the owner writes the word's cache line only
// when it enters and leaves, so between those the spinner's looks read its
// own copy of the line. Pauses that doubled between looks, as the spin had at
// first, spared the owner nothing and let the release go unnoticed for up to
// a whole gap, a few hundred nanoseconds; where owners stay about a
// microsecond, that cost a few percent of what the section gets through. At
// most one thread spins on a section at a time, so that with more threads than
// CPUs the spinners do not take the CPUs that the owner and the work outside
// the section need. The spinner holds its slot only until its spin is due to
// end: one that the scheduler takes off its CPU mid-spin, as it does every few
// milliseconds with more threads than CPUs, loses the slot to the next thread
// that comes, where a plain flag would have sent every other waiter of the
// section to nap or sleep until it ran again, tens of microseconds late at the
// 99th percentile. A spin lasts at most twice what recent spins on the section
// needed, between 2 and 20 microseconds (a spin that outlasted its hold counts
// as needing all of its time), so a section whose owners stay long lets its
// spinner wait out a whole stay, and one whose owners leave quickly does not
// spin long for nothing.
//
// Why a count of acquisitions. Each new owner adds one to a count beside the
// word, with a plain store on the cache line it has just won. A spinner that
// sees the count move knows the section changed hands, even though it never
// saw the word free, as happens when an owner takes the section straight
// back. The count stays out of the word so that the word keeps its value for
// a whole stay: a futex wait compares the word before it sleeps, and a word
// that changed at every enter would send every nap and sleep on a busy
// section straight back, to spin through system calls beside the owner.
//
// Why a nap, if the section changed hands quickly. The first change of
// hands a spinner sees may end a stay it saw only the tail of, so it watches
// the next stay; if that one ends within kQuickStay too, an owner is taking
// the section straight back, as a thread in a tight loop does, or a crowd is
// passing it round. Taking the section from such an owner moves its cache
// lines to another CPU at every collision, which is the costliest thing to
// do here. So the thread naps on the word: a futex wait that no release
// wakes, so that it costs the owner nothing. The kernel puts the napper to
// sleep only if the word still holds the value it saw; if the owner has left
// by then, the napper is back at once and takes the section. If not, the
// napper is off its CPU for the nap, and the owner, which usually comes
// straight back for more, enters and leaves the section without a collision
// or a system call all that while. A thread that could not spin because
// another one does naps too if the section's last spin saw it change hands
// quickly, and registers to sleep at once otherwise. A stay that outlasts
// kQuickStay is waited out by the spin, as far as its budget goes.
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
// Why a registered sleep at once, if the stays outlasted the spin. The owner
// is staying long, so a nap would only add its length to the wait, and the
// futex calls cost little beside such a stay. The thread registers, marks
// the word and sleeps until the release wakes it. A thread woken from its
// registered sleep that finds the section taken again registers straight
// away; it spins and naps at most once per enter.
//
// Why no wake-up is lost. Let C sleep on the marked word. C counted itself
// before it slept, and nothing but a release clears the mark, so the first
// release after C went to sleep finds the word marked and wakes one sleeper,
// W. If W is not C, W comes back, leaves the count (C is still in it, and W
// sees it there: C looked at the word once more after counting itself, which
// orders its count before that release) and either takes the section,
// marking it because of C, or finds it taken, marks it and sleeps again:
// either way the next release wakes again. A thread that takes the section
// without sleeping (at once, or at the end of its spin) takes it unmarked; a
// sleeper that comes later marks it itself. A registered thread that is not
// yet asleep when a release comes finds the word changed, in that last look or
// in the kernel's compare, so it does not sleep. If W turns out to be suspended, suspendableWait
// hands its wake to another sleeper, which takes W's place above, unless the
// word is marked by then: a marked word is woken by its next release, which
// takes care of C. W stays counted while it is parked, which costs at most a
// wake that finds nobody now and then. A napper is neither counted nor woken:
// the kernel passes it by (futexNap), so no wake is ever spent on it. A
// spinner sleeps nowhere and takes no wake.
//
// Suspension. A nap and a registered sleep are suspension points, like
// every wait of the layer. A spin is the thread's running code as far as
// suspension goes: a suspend signal stops it there. The only thing it holds
// while it spins is the section's spin slot, which no suspender or resumer
// needs; a suspended spinner keeps it only until its spin was due to end,
// and the next thread to come then takes it over.
//
// The argument above is also checked by machine: win32/model/section.pml
// models every step of enter and release, with a suspended waiter, for the
// spin model checker, which tries every interleaving of three threads. Each
// modelled step below carries a tag, "model(section): <step>", and the model
// the same tag; scripts/check-models fails when the two sets differ, so a
// change to a tagged step asks for the same change to the model.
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
            // Nobody can be watching for a change of hands either.
            word_.store(kTaken, std::memory_order_relaxed);
            return true;
        }
        std::uint32_t expected = kFree;
        if (!word_.compare_exchange_strong(expected, kTaken))  // model(section): tryAcquire.cas
            return false;
        countAcquisition();
        return true;
    }

    void acquireContended()
    {
        if (const std::uint32_t taken = word_.load(); taken != kFree) {
            const Spin spin = spinFor();
            if (spin == Spin::acquired)
                return;
            // A long hold goes straight to a registered sleep, so that its
            // release wakes this thread at once; an owner that takes the
            // section straight back is left alone for a nap. A thread that
            // could not spin goes by what the section's last spin saw.
            const bool nap =
                spin == Spin::changedHands ||
                (spin == Spin::notSpun && changesHands_.load(std::memory_order_relaxed));
            if (nap) {
                // model(section): acquireContended.napLoad
                if (const std::uint32_t napOn = word_.load(); napOn != kFree)
                    suspendableNap(word_, napOn, nextNapEnd());
            }
        }
        std::uint32_t word = word_.load();  // model(section): acquireContended.load
        for (;;) {
            if (word == kFree) {
                // Marked only if others are still registered, so that this
                // thread's release wakes nobody when nobody sleeps.
                // model(section): acquireContended.readSleepers
                // model(section): acquireContended.take
                if (word_.compare_exchange_weak(word,
                                                sleepers_.load() > 0 ? kTakenMarked : kTaken)) {
                    countAcquisition();
                    return;
                }
                // model(section): acquireContended.mark
            } else if (word == kTakenMarked || word_.compare_exchange_weak(word, kTakenMarked)) {
                // Where the word is marked already, this thread joins the
                // sleepers without writing it, which would pull its cache
                // line away from the owner for nothing.
                sleepers_.fetch_add(1);  // model(section): acquireContended.register
                // The count must reach whoever takes the word after the
                // release that wakes this thread. This load comes after the
                // increment in the single total order of sequentially
                // consistent operations, and before every release whose
                // freed word it does not see; whoever takes the word after
                // such a release has read what that release wrote, so its
                // load of the count comes later still and sees the
                // increment. The kernel's compare before the sleep, a later
                // read of the same word by the same thread, sees nothing
                // older than this load did. Without the load, only the full
                // barrier that futex_wait happens to make before it reads the
                // word would order the increment before that compare, which
                // a weakly ordered processor (arm64) may otherwise let go
                // first.
                if (word_.load() == kTakenMarked)  // model(section): acquireContended.recheck
                    suspendableWait(word_, kTakenMarked, Deadline::never());
                sleepers_.fetch_sub(1);  // model(section): acquireContended.unregister
                word = word_.load();
            }
        }
    }

    // The word is free once the exchange is done; it is not touched
    // afterwards, only its address is passed to the kernel to wake a sleeper.
    Released release() noexcept
    {
        // Alone in the process there is nobody asleep to wake.
        if (__libc_single_threaded) {
            word_.store(kFree, std::memory_order_relaxed);
            return {false, false};
        }
        if (word_.exchange(kFree) != kTakenMarked)  // model(section): release.exchange
            return {false, false};
        return {futexWake(word_, 1) > 0, false};  // model(section): release.wake
    }

private:
    // The lock word holds nothing but these three values, so that it stays
    // the same for as long as one owner holds the section: a futex wait on
    // it then sleeps, where a word that changed at every enter, as a busy
    // section's does, would send every wait straight back.
    static constexpr std::uint32_t kFree = 0;
    static constexpr std::uint32_t kTaken = 1;
    static constexpr std::uint32_t kTakenMarked = 2;  // a sleeper may need the release's wake

    // Only the owner writes the count, right after taking the word, so a
    // plain increment does, on a cache line the owner has just won.
    void countAcquisition() noexcept
    {
        acquisitions_.store(acquisitions_.load(std::memory_order_relaxed) + 1,
                            std::memory_order_relaxed);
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
    // A stay shorter than this, from one change of hands to the next, is an
    // owner coming straight back or a crowd passing the section round.
    static constexpr std::chrono::nanoseconds kQuickStay{1000};

    // The spin slot's clock: steady time in units of about a microsecond,
    // kept in 32 bits, which wrap only every hour or so; slots are compared
    // by their difference, which holds across a wrap.
    static constexpr std::uint32_t kNoSpinner = 0;
    static std::uint32_t spinTick(std::chrono::steady_clock::time_point when) noexcept
    {
        return static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count() >>
            10);
    }

    Spin spinFor()
    {
        // Time comes from spinClock (seam.h), which a test can stop, so that
        // no spin runs out and no claim lapses while it orders threads
        // around a spinner.
        const auto start = spinClock();
        // The slot holds when its spinner's budget ends. A slot past its end
        // belongs to a spinner that the scheduler took off its CPU, which
        // with more threads than CPUs happens every few milliseconds; left
        // to it, every other thread of the section would nap or sleep until
        // it ran again, so the slot is taken over instead.
        std::uint32_t slot = spinSlot_.load(std::memory_order_relaxed);
        if (slot != kNoSpinner && static_cast<std::int32_t>(slot - spinTick(start)) > 0)
            return Spin::notSpun;
        const auto budget =
            std::clamp(2 * std::chrono::nanoseconds(spinNeeded_.load(std::memory_order_relaxed)),
                       kShortestSpin, kLongestSpin);
        const auto end = start + budget;
        const std::uint32_t mine = std::max(spinTick(end) + 1, kNoSpinner + 1);
        if (!spinSlot_.compare_exchange_strong(slot, mine, std::memory_order_acquire,
                                               std::memory_order_relaxed))
            return Spin::notSpun;
        WIN32_POSIX_SEAM(spinBegins);
        const std::uint32_t firstHold = acquisitions_.load(std::memory_order_relaxed);
        std::uint32_t holdSeen = firstHold;
        auto holdBegan = start;
        Spin outcome;
        for (;;) {
            spinPause();
            std::uint32_t word = word_.load(std::memory_order_relaxed);
            // Another owner since the last look. The first change may end
            // a stay the spin saw only the tail of, so the spin watches the
            // next one; if that one ends quickly too, owners are taking the
            // section straight back or passing it round, and are best left
            // to it. A long stay is worth waiting out, as far as the budget
            // goes, since its owner leaves for a while.
            if (const std::uint32_t now = acquisitions_.load(std::memory_order_relaxed);
                now != holdSeen) {
                const auto seen = spinClock();
                if (seen - holdBegan < kQuickStay && holdSeen != firstHold) {
                    outcome = Spin::changedHands;
                    break;
                }
                holdSeen = now;
                holdBegan = seen;
            } else if (word == kFree) {
                // Free, and nobody took it since the last look: the owner has
                // left, so the section is this thread's to take at once. If
                // another thread was quicker, the count says so next time.
                WIN32_POSIX_SEAM(spinSawItFree);
                if (word_.compare_exchange_strong(word, kTaken)) {  // model(section): spinFor.cas
                    countAcquisition();
                    outcome = Spin::acquired;
                    break;
                }
            }
            if (spinClock() >= end) {
                outcome = Spin::heldThroughout;
                break;
            }
        }
        // Written only when it changes, so that a steady section's spins do
        // not keep pulling the line from its owner.
        if (const bool changed = outcome == Spin::changedHands;
            changesHands_.load(std::memory_order_relaxed) != changed)
            changesHands_.store(changed, std::memory_order_relaxed);
        if (outcome != Spin::changedHands) {
            const auto needed = outcome == Spin::acquired ? spinClock() - start : budget;
            const auto before = spinNeeded_.load(std::memory_order_relaxed);
            spinNeeded_.store(before + static_cast<std::int32_t>(
                                           (std::chrono::nanoseconds(needed).count() - before) / 8),
                              std::memory_order_relaxed);
        }
        // Freed only if it is still this thread's: after a long preemption
        // another spinner may have taken it over.
        std::uint32_t stillMine = mine;
        spinSlot_.compare_exchange_strong(stillMine, kNoSpinner, std::memory_order_release,
                                          std::memory_order_relaxed);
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

    std::atomic<std::uint32_t> word_{kFree};
    // How many times the word has been taken, counted by each new owner: a
    // waiter that sees it move knows the section changed hands.
    std::atomic<std::uint32_t> acquisitions_{0};
    // Threads registered to sleep on the word and not yet back from that
    // wait. Only threads that find the word free after sleeping read it.
    std::atomic<std::uint32_t> sleepers_{0};
    // Whether the section's last spin saw it change hands, for the threads
    // that could not spin themselves.
    std::atomic<bool> changesHands_{true};
    // When the spin of the thread that spins on the section ends, in
    // spinTick's units, or kNoSpinner. At most one thread spins at a time,
    // unless one overran its end off its CPU and lost the slot.
    std::atomic<std::uint32_t> spinSlot_{kNoSpinner};
    // What recent spins needed, in nanoseconds, as a running average;
    // written by the spinner, or now and then by two where one lost its slot.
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

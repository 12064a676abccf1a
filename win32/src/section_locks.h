// The two release policies a critical section can be built with. Both sleep
// only in the layer's suspendable waits, so a thread waiting for a section
// is a waiting thread that stops by itself when suspended. The layer is
// built with one of them (see critical_section.cpp); the other exists to
// show the other outcome of the suspended-waiter run.
//
// FreeOnReleaseLock, the release policy of today's Windows, rests on these
// notes, which its code cites by number.
//
// [1] Free on release. A release leaves the section free and wakes one
// waiter, which must then take the section like any other thread. A waiter
// that is suspended when the section is released does not own it, and the
// releasing thread can take it straight back; that is why the
// suspended-waiter run gets its section again.
//
// [2] The lock word says whether the section is free, held, or held with a
// mark that a sleeper may need the release's wake. A thread sleeps only on a
// marked word. A release exchanges the word for free, wakes one sleeper if
// the word it replaced was marked, and touches nothing of the section
// afterwards: it learns whether to wake from the same atomic step that frees
// the word. The word holds nothing else, so that it keeps its value for a
// whole stay: a futex wait compares the word before it sleeps, and a word
// that changed at every enter would send every nap and sleep on a busy
// section straight back, to spin through system calls beside the owner.
//
// [3] A count of sleepers. On a machine with few cores a futex call takes
// longer than a whole stay, so most calls would find nothing to do. With a
// count of the threads registered to sleep on the word and not yet back, a
// thread that takes the word after sleeping marks it only if others are
// still registered, and its release wakes nobody when nobody sleeps. The
// count lives outside the word so that the release stays one exchange. Its
// top bit is the claim of [9], which the release never touches either.
//
// [4] A spin. Where the owner leaves the section for a while between its
// stays, the quickest way in is to watch the word and take it once it is
// free, with no system call on either side, as glibc's adaptive mutex does.
// A look reads the spinner's own copy of the cache line until the owner
// writes it, so spinning costs the owner nothing. A spinner sees the section
// change hands, even where it never sees the word free, by the count in the
// owner word. With more waiters than CPUs the crowd passes the section round
// quickly, which sends them to nap [5], and an owner that stays long
// outlasts their budget, which sends them to sleep [6].
//
// [5] A nap, if two stays in a row, each from one change of hands to the
// next, were quick: an owner taking the section straight back, or a crowd
// passing it round. Taking the section from such an owner moves its cache
// lines at every collision, the costliest thing to do here. One quick stay
// is no such sign: a waiter that two others beat to the section sees one,
// which a light load gives often where the work outside the section is long,
// and napping there would thin the crowd below what keeps the section busy.
// The napper waits on the word where no release wakes it: the kernel puts it
// to sleep only if the word still holds the value it saw, so an owner that
// has left by then finds the napper back at once; otherwise the owner comes
// back for more without a collision or a system call for the nap's length
// (NapStreak). The price is latency: a napper that the owner leaves for good
// notices only when its nap ends. A thread that has just left the section to
// a claimer [9] naps at its next collision too, whatever it saw of the
// stays: it was barging ahead of a waiter that had been passed over, and with
// it napping in turn the naps go round the crowd's threads rather than fall
// on the same few again and again.
//
// [6] A registered sleep at once, if the stays outlasted the spin: a nap
// would only add its length to the wait, and the futex calls cost little
// beside such a stay. The thread registers, marks the word and sleeps until
// a release wakes it.
//
// [7] No wake-up is lost. Let C sleep on the marked word. C counted itself
// before it slept, and nothing but a release clears the mark, so the first
// release after C went to sleep finds the word marked and wakes one sleeper,
// W. If W is not C, W comes back, leaves the count (C is still in it, and W
// sees it there [8]) and either takes the section, marking it because of C,
// or finds it taken, marks it and sleeps again: either way the next release
// wakes again. A thread that takes the section without having napped or
// slept takes it unmarked; a sleeper that comes later marks it itself. A
// registered thread not yet asleep when a release comes finds the word
// changed, in its last look or in the kernel's compare, so it does not
// sleep. If W turns out to be suspended, suspendableWait hands its wake to
// another sleeper, unless the word is marked by then: a marked word is woken
// by its next release. W stays counted while it is parked, which costs at
// most a wake that finds nobody now and then. A napper is neither counted
// nor woken (futexNap); a spinner sleeps nowhere and takes no wake.
//
// [8] The count's order. The count must reach whoever takes the word after
// the release that wakes C. C's look at the word after counting itself comes
// after the increment in the single total order of sequentially consistent
// operations, and before every release whose freed word it does not see;
// whoever takes the word after such a release has read what that release
// wrote, so its load of the count comes later still and sees the increment.
// The kernel's compare, a later read of the same word by the same thread,
// sees nothing older. Without that look only the full barrier futex_wait
// happens to make would order the increment before the compare, which a
// weakly ordered processor (arm64) may otherwise let go first.
//
// [9] How long a waiter can be passed over. A barging lock lets whoever sees
// the word free take it, newcomers and the releaser coming straight back
// included, so on its own it lets a waiter lose every race. A waiter whose
// patience is spent (Patience in section_policy.h: Patience::kMostPasses
// changes of hands to others, or Patience::kLongestWait since its first nap
// or sleep) therefore claims the section, if no claim stands, by setting the
// claim bit, and spins. While the claim stands, every other thread that sees
// the word free leaves it for SpinLengths::holdBack looks (about two
// microseconds), and tryAcquire sends newcomers to that same wait; a running
// claimer takes the word within a move of its cache line. So a running
// waiter is passed over at most kMostPasses times or for kLongestWait, then
// at most once more for each claim that was made before its own. A napper is
// not running: its nap ends within NapStreak::kLongest and the timer's
// slack, and its patience counts from its first nap, so that it claims on
// its return once it has waited kLongestWait. Nothing is handed over: the
// release still only frees the word [1], and whoever takes it next is
// whoever gets to it. A claimer withdraws its claim before it naps or
// sleeps, so a claim stands only while its claimer spins; one that is
// suspended while it spins holds each other thread back at most holdBack
// looks, once, after which that thread takes the section and withdraws the
// claim. A thread that asks for a section whose only waiters are suspended
// therefore gets it at once, or after holdBack looks.
//
// [10] Suspension. A nap and a registered sleep are suspension points, like
// every wait of the layer. A spin is the thread's running code as far as
// suspension goes: a suspend signal stops it there, holding nothing but, at
// most, a claim that [9] bounds.
//
// [11] The argument is checked by machine too: win32/model/section.pml
// models every step of enter and release, with a suspended waiter, for the
// spin model checker. Each modelled step carries its tag, as
// scripts/check-models tells.
#pragma once

#include "owner_word.h"
#include "platform.h"
#include "seam.h"
#include "section_policy.h"
#include "spin_calibration.h"
#include "suspension.h"

#include <sys/single_threaded.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>

namespace win32_posix {

// What a release did, for whoever reports it.
struct Released {
    bool wokeWaiter;  // the kernel woke a thread asleep on the word
    bool handedOver;  // the section now belongs to a waiter
};

// The layer's platform for a section's lock (platform.h): the waits' own,
// with the spin's pause and lengths, the clock, the end of the next nap, and
// the test for a process that has one thread.
struct SectionPlatform : WaitPlatform {
    static void pause() noexcept { spinPause(); }
    static bool singleThreaded() noexcept { return __libc_single_threaded; }
    // The functions themselves rather than wrappers: a wrapper, however
    // inline, changes how GCC inlines and orders the contended enter.
    static constexpr auto &spinLengths = win32_posix::spinLengths;
    static constexpr auto &now = std::chrono::steady_clock::now;
    static Deadline nextNapEnd() noexcept
    {
        const auto now = std::chrono::steady_clock::now();
        return Deadline::at(now + napStreak.next(now));
    }

private:
    static constinit inline thread_local NapStreak napStreak{};
};

// Today's Windows: a release leaves the section free [1].
//
// Memory orders. Every atomic step here is sequentially consistent, and the
// argument of [7] and [8] is made in that one total order, but for the
// claim's relaxed reads, a hint that steers who takes a free word and never
// whether two threads can hold it. The memory-order check (win32/check/)
// shows what a weaker take or release breaks: a relaxed take or a relaxed
// release lets an owner's writes and the next owner's race. Five weaker
// orders pass it, rightly, and are not taken only because the argument would
// have to be made again without the total order, and x86 compiles them to
// the same locked instructions. An acquire take still orders the last
// owner's writes before the new owner's, and the new owner's read of the
// sleeper count still follows the release it took the word from. A
// release-only exchange still publishes the owner's writes, and a sleeper's
// recheck that saw the word marked still comes, in coherence order, before
// the compare-and-swap of whoever takes the freed word, and so before that
// thread's read of the count. A relaxed mark publishes nothing: the
// release's exchange reads the newest value of the word, marked or not,
// whatever the mark's order. Nor do a relaxed claim and withdrawal: they
// publish nothing but the claim bit, and being read-modify-writes they carry
// the sleeper count beside it along unchanged, whatever their order.
//
// Platform: the atomics and their orders, the waits and the wake, the pause,
// the spin's lengths, the clock, the naps' ends, and the test for a process
// of one thread (platform.h, SectionPlatform above).
template <class Platform>
class BasicFreeOnReleaseLock {
public:
    bool tryAcquire() noexcept
    {
        if (Platform::singleThreaded() && word_.load(std::memory_order_relaxed) == kFree) {
            // Alone in the process, nobody can race for the word, so a plain
            // store does; this is what glibc's own mutexes do, and the run's
            // first enter comes before thread B exists. Creating a thread
            // orders these stores before anything the new thread does.
            word_.store(kTaken, std::memory_order_relaxed);
            return true;
        }
        // A newcomer leaves a claimed section to its claimer [9].
        // model(section): tryAcquire.claimed
        if ((sleepers_.load(std::memory_order_relaxed) & kClaimed) != 0)
            return false;
        std::uint32_t expected = kFree;
        // model(section): tryAcquire.cas
        return word_.compare_exchange_strong(expected, kTaken, Platform::take);
    }

    // The owner word is read only for its count of changes of hands. Its type
    // is the caller's: the layer's stands on the atomics alone (owner_word.h).
    template <class Owner>
    void acquireContended(const Owner &owner)
    {
        SpinLengths lengths = Platform::spinLengths();
        if (!spinsMayRunOut())
            lengths.budget = UINT32_MAX;
        Waiter waiter(owner.hands(), lengths);
        bool claim = false;
        std::chrono::steady_clock::time_point firstWait{};
        WIN32_POSIX_SEAM(spinBegins);
        // model(section): acquireContended.load
        for (std::uint32_t word = word_.load();; word = word_.load()) {
            const bool claimed = (sleepers_.load(std::memory_order_relaxed) & kClaimed) != 0;
            const Next next = waiter.next(word == kFree, owner.hands(), claimed && !claim);
            if (claim && (next == Next::nap || next == Next::sleep)) {
                withdrawClaim();
                claim = false;
            }
            switch (next) {
            case Next::look:
                Platform::pause();
                WIN32_POSIX_SEAM(spinLooksAgain);
                break;
            case Next::claim:
                // model(section): acquireContended.claim
                claim = (sleepers_.fetch_or(kClaimed, Platform::claim) & kClaimed) == 0;
                if (claim)
                    waiter.claimed(owner.hands());
                break;
            case Next::take:
                if (waiter.spinning())
                    WIN32_POSIX_SEAM(spinSawItFree);
                // A thread that never napped or slept takes the word
                // unmarked, anyone else marks it for the sleepers still
                // registered [7].
                // model(section): acquireContended.readSleepers
                // model(section): acquireContended.take
                if (word_.compare_exchange_strong(
                        word, waiter.spinning() || sleepers() == 0 ? kTaken : kTakenMarked,
                        Platform::take)) {
                    if (claim || waiter.overridesClaim())
                        withdrawClaim();
                    return;
                }
                break;
            case Next::nap:
                firstWait = firstWaitBegins(firstWait);
                Platform::nap(word_, word, Platform::nextNapEnd());
                waiter.waited(Platform::now() - firstWait);
                break;
            case Next::sleep:
                firstWait = firstWaitBegins(firstWait);
                sleep(word);
                waiter.waited(Platform::now() - firstWait);
                break;
            }
        }
    }

    // The word is free once the exchange is done; it is not touched
    // afterwards, only its address is passed to the kernel to wake a sleeper.
    Released release() noexcept
    {
        // Alone in the process there is nobody asleep to wake.
        if (Platform::singleThreaded()) {
            word_.store(kFree, std::memory_order_relaxed);
            return {false, false};
        }
        // model(section): release.exchange
        if (word_.exchange(kFree, Platform::release) != kTakenMarked)
            return {false, false};
        return {Platform::wake(word_, 1) > 0, false};  // model(section): release.wake
    }

private:
    static constexpr std::uint32_t kFree = 0;
    static constexpr std::uint32_t kTaken = 1;
    static constexpr std::uint32_t kTakenMarked = 2;     // a sleeper may need the release's wake
    static constexpr std::uint32_t kClaimed = 1u << 31;  // in sleepers_ [9]

    std::uint32_t sleepers() const noexcept { return sleepers_.load() & ~kClaimed; }

    // Whoever withdraws a claim holds it, or found it stale [9].
    void withdrawClaim() noexcept
    {
        // model(section): acquireContended.withdraw
        sleepers_.fetch_and(~kClaimed, Platform::withdraw);
    }

    // Registers and sleeps on a marked word [6]; where the word is marked
    // already, the thread joins the sleepers without writing it, which would
    // pull its cache line away from the owner for nothing.
    void sleep(std::uint32_t word)
    {
        // model(section): acquireContended.mark
        if (word != kTakenMarked &&
            !word_.compare_exchange_strong(word, kTakenMarked, Platform::mark))
            return;
        sleepers_.fetch_add(1);            // model(section): acquireContended.register
        if (word_.load() == kTakenMarked)  // [8] model(section): acquireContended.recheck
            Platform::wait(word_, kTakenMarked, Platform::Deadline::never());
        sleepers_.fetch_sub(1);  // model(section): acquireContended.unregister
    }

    static std::chrono::steady_clock::time_point
    firstWaitBegins(std::chrono::steady_clock::time_point first) noexcept
    {
        return first == std::chrono::steady_clock::time_point{} ? Platform::now() : first;
    }

    typename Platform::template Atomic<std::uint32_t> word_{kFree};
    // Threads registered to sleep on the word and not yet back from that
    // wait [3], and the claim [9] in the top bit.
    typename Platform::template Atomic<std::uint32_t> sleepers_{0};
};

using FreeOnReleaseLock = BasicFreeOnReleaseLock<SectionPlatform>;
static_assert(sizeof(FreeOnReleaseLock) == 8);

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
    // Every thread draws a ticket, even when the section is free.
    bool tryAcquire() noexcept { return false; }

    void acquireContended(const OwnerWord & /*owner*/)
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

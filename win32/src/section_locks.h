// The two release policies a critical section can be built with, and the
// word that names a section's owner, which both keep beside their lock. Both
// sleep only in the layer's suspendable waits, so a thread waiting for a
// section is a waiting thread that stops by itself when suspended. The layer
// is built with one of them (see critical_section.cpp); the other exists to
// show the other outcome of the suspended-waiter run.
#pragma once

#include "check.h"
#include "platform.h"
#include "seam.h"
#include "section_policy.h"
#include "suspension.h"
#include "thread_identity.h"

#include <sys/single_threaded.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>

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

// A look of a spin, a pause and a read of the section, takes from a few to
// tens of nanoseconds depending on the CPU, and reading a clock after each
// would cost about as much again, so a spin counts its looks. How many make a
// microsecond is measured once per process: the fastest of a few short runs,
// so that a run the scheduler interrupted does not count.
inline const SpinLengths &spinLengths() noexcept
{
    static const SpinLengths lengths = [] {
        constexpr std::int64_t kLooks = 256;
        const std::atomic<std::uint32_t> probe{0};
        auto fastest = std::chrono::steady_clock::duration::max();
        for (int run = 0; run < 5; ++run) {
            const auto start = std::chrono::steady_clock::now();
            for (std::int64_t look = 0; look < kLooks; ++look) {
                spinPause();
                static_cast<void>(probe.load(std::memory_order_relaxed));
            }
            fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
        }
        const std::int64_t ns = std::chrono::nanoseconds(fastest).count();
        return SpinLengths::forLooksPerMicrosecond(static_cast<std::uint32_t>(
            std::max<std::int64_t>(1, kLooks * 1000 / std::max<std::int64_t>(ns, 1))));
    }();
    return lengths;
}

// The layer's platform for a section's lock and its owner word (platform.h):
// the waits' own, with the spin's pause and lengths, the end of the next nap,
// and the test for a process that has one thread.
struct SectionPlatform : WaitPlatform {
    static void pause() noexcept { spinPause(); }
    static bool singleThreaded() noexcept { return __libc_single_threaded; }
    static const SpinLengths &spinLengths() noexcept { return win32_posix::spinLengths(); }
    static Deadline nextNapEnd() noexcept
    {
        const auto now = std::chrono::steady_clock::now();
        return Deadline::at(now + napStreak.next(now));
    }

private:
    static constinit inline thread_local NapStreak napStreak{};
};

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
// Platform: the atomics (platform.h).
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

using OwnerWord = BasicOwnerWord<SectionPlatform>;
static_assert(sizeof(OwnerWord) == 8);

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
// the word. The word holds nothing else, so that it keeps its value for a
// whole stay: a futex wait compares the word before it sleeps, and a word
// that changed at every enter would send every nap and sleep on a busy
// section straight back, to spin through system calls beside the owner.
//
// Why a count of sleepers. Critical sections are short: on a machine with
// few cores, a futex call takes longer than the owner's whole stay, so most
// calls find nothing to do, a wait returning at once because the word has
// changed, a wake finding nobody asleep. Without a count, a thread that took
// the word after sleeping had to take it marked, since it could not know
// whether others still slept, and its release entered the kernel to wake
// nobody; meanwhile the other CPU took the section, the releaser found it
// taken on its next enter, slept, and the pair went round again. With a
// count of the threads registered to sleep on the word and not yet back, such
// a thread marks the word only if others are still registered. The count
// lives outside the word so that the release stays one exchange, where
// keeping a count in the word needs a compare-and-swap.
//
// A thread that finds the section taken follows the rules of
// section_policy.h (Waiter, NapStreak): it spins, naps if the spin met an
// owner taking the section straight back, registers to sleep if the spin
// ran out, and after a nap or a sleep takes the section if it is free and
// sleeps again if not.
//
// Why a spin. Where the owner leaves the section for a while between its
// stays, the quickest way in is to watch the word and take it once it is
// free: that costs no system call on either side, and the waiter gets in
// within a fraction of a microsecond of the release, as glibc's adaptive
// mutex does. The spin looks at the word after every pause. That costs the
// owner nothing: the owner writes the word's cache line only when it enters
// and leaves, so between those the spinner's looks read its own copy of the
// line. A spinner sees the section change hands, even where it never sees
// the word free, by the count in the owner word, which keeps the lock word's
// value steady. Every waiter spins, but not for long where that would take
// a CPU from the owner: with more waiters than CPUs, the crowd passes the
// section round quickly, which sends them to nap, and an owner that stays
// long outlasts their budget, which sends them to sleep.
//
// Why a nap, if the section changed hands quickly. The section changing hands
// twice a quick stay apart means an owner taking the section straight back,
// as a thread in a tight loop does, or a crowd passing it round. Taking the
// section from such an owner moves its cache lines to another CPU at every
// collision, which is the costliest thing to do here. So the thread naps on
// the word: a futex wait that no release wakes, so that it costs the owner
// nothing. The kernel puts the napper to sleep only if the word still holds
// the value it saw; if the owner has left by then, the napper is back at once
// and takes the section. If not, the napper is off its CPU for the nap
// (NapStreak), and the owner, which usually comes straight back for more,
// enters and leaves the section without a collision or a system call all
// that while. The nap's price is latency: a napper that the owner leaves for
// good notices only when its nap ends.
//
// Why a registered sleep at once, if the stays outlasted the spin. The owner
// is staying long, so a nap would only add its length to the wait, and the
// futex calls cost little beside such a stay. The thread registers, marks
// the word and sleeps until the release wakes it. A thread woken from its
// registered sleep that finds the section taken again registers straight
// away.
//
// Why no wake-up is lost. Let C sleep on the marked word. C counted itself
// before it slept, and nothing but a release clears the mark, so the first
// release after C went to sleep finds the word marked and wakes one sleeper,
// W. If W is not C, W comes back, leaves the count (C is still in it, and W
// sees it there: C looked at the word once more after counting itself, which
// orders its count before that release) and either takes the section, marking
// it because of C, or finds it taken, marks it and sleeps again: either way
// the next release wakes again. A thread that takes the section while it
// spins, or at once, takes it unmarked; a sleeper that comes later marks it
// itself. A registered thread that is not yet asleep when a release comes
// finds the word changed, in that last look or in the kernel's compare, so it
// does not sleep. If W turns out to be suspended, suspendableWait hands its
// wake to another sleeper, which takes W's place above, unless the word is
// marked by then: a marked word is woken by its next release, which takes care
// of C. W stays counted while it is parked, which costs at most a wake that
// finds nobody now and then. A napper is neither counted nor woken: the kernel
// passes it by (futexNap), so no wake is ever spent on it. A spinner sleeps
// nowhere and takes no wake.
//
// Suspension. A nap and a registered sleep are suspension points, like
// every wait of the layer. A spin is the thread's running code as far as
// suspension goes: a suspend signal stops it there, holding nothing.
//
// The argument above is also checked by machine: win32/model/section.pml
// models every step of enter and release, with a suspended waiter, for the
// spin model checker, which tries every interleaving of three threads. Each
// modelled step below carries a tag, "model(section): <step>", and the model
// the same tag; scripts/check-models fails when the two sets differ, so a
// change to a tagged step asks for the same change to the model.
//
// Memory orders. Every atomic step here is sequentially consistent, and the
// argument above is made in that one total order. The memory-order check
// (win32/check/) shows what a weaker take or release breaks: a relaxed take
// or a relaxed release lets an owner's writes and the next owner's race.
// Three weaker orders pass it, rightly, and are not taken only because the
// argument would have to be made again without the total order, and x86
// compiles them to the same locked instructions. An acquire take still
// orders the last owner's writes before the new owner's, and the new owner's
// read of the sleeper count still follows the release it took the word from.
// A release-only exchange still publishes the owner's writes, and a
// sleeper's recheck that saw the word marked still comes, in coherence
// order, before the compare-and-swap of whoever takes the freed word, and so
// before that thread's read of the count. A relaxed mark publishes nothing:
// the release's exchange reads the newest value of the word, marked or not,
// whatever the mark's order.
//
// Platform: the atomics and their orders, the waits and the wake, the pause,
// the spin's lengths, the nap's end and the test for a process of one thread
// (platform.h, SectionPlatform above).
template <class Platform>
class BasicFreeOnReleaseLock {
public:
    // What a release did, for whoever reports it.
    struct Released {
        bool wokeWaiter;  // the kernel woke a thread asleep on the word
        bool handedOver;  // always false: this policy leaves the section free
    };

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
        std::uint32_t expected = kFree;
        // model(section): tryAcquire.cas
        return word_.compare_exchange_strong(expected, kTaken, Platform::take);
    }

    // The owner word is read only for its count of changes of hands.
    void acquireContended(const BasicOwnerWord<Platform> &owner)
    {
        SpinLengths lengths = Platform::spinLengths();
        if (!spinsMayRunOut())
            lengths.budget = UINT32_MAX;
        Waiter waiter(owner.hands(), lengths);
        WIN32_POSIX_SEAM(spinBegins);
        // model(section): acquireContended.load
        for (std::uint32_t word = word_.load();; word = word_.load()) {
            switch (waiter.next(word == kFree, owner.hands())) {
            case Next::look:
                Platform::pause();
                WIN32_POSIX_SEAM(spinLooksAgain);
                break;
            case Next::take:
                if (waiter.spinning())
                    WIN32_POSIX_SEAM(spinSawItFree);
                // A spinner takes the word unmarked; anyone else marks it
                // only if others are still registered, so that this thread's
                // release wakes nobody when nobody sleeps.
                // model(section): acquireContended.readSleepers
                // model(section): acquireContended.take
                if (word_.compare_exchange_strong(
                        word, waiter.spinning() || sleepers_.load() == 0 ? kTaken : kTakenMarked,
                        Platform::take))
                    return;
                break;
            case Next::nap:
                Platform::nap(word_, word, Platform::nextNapEnd());
                break;
            case Next::sleep:
                // Where the word is marked already, this thread joins the
                // sleepers without writing it, which would pull its cache
                // line away from the owner for nothing.
                // model(section): acquireContended.mark
                if (word == kTakenMarked ||
                    word_.compare_exchange_strong(word, kTakenMarked, Platform::mark)) {
                    sleepers_.fetch_add(1);  // model(section): acquireContended.register
                    // The count must reach whoever takes the word after the
                    // release that wakes this thread. This load comes after
                    // the increment in the single total order of
                    // sequentially consistent operations, and before every
                    // release whose freed word it does not see; whoever
                    // takes the word after such a release has read what that
                    // release wrote, so its load of the count comes later
                    // still and sees the increment. The kernel's compare
                    // before the sleep, a later read of the same word by the
                    // same thread, sees nothing older than this load did.
                    // Without the load, only the full barrier that
                    // futex_wait happens to make before it reads the word
                    // would order the increment before that compare, which a
                    // weakly ordered processor (arm64) may otherwise let go
                    // first.
                    if (word_.load() == kTakenMarked)  // model(section): acquireContended.recheck
                        Platform::wait(word_, kTakenMarked, Platform::Deadline::never());
                    sleepers_.fetch_sub(1);  // model(section): acquireContended.unregister
                }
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
        if (word_.exchange(kFree, Platform::release) !=
            kTakenMarked)  // model(section): release.exchange
            return {false, false};
        return {Platform::wake(word_, 1) > 0, false};  // model(section): release.wake
    }

private:
    static constexpr std::uint32_t kFree = 0;
    static constexpr std::uint32_t kTaken = 1;
    static constexpr std::uint32_t kTakenMarked = 2;  // a sleeper may need the release's wake

    typename Platform::template Atomic<std::uint32_t> word_{kFree};
    // Threads registered to sleep on the word and not yet back from that
    // wait. Only threads that find the word free after a spin read it.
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
    struct Released {
        bool wokeWaiter;
        bool handedOver;
    };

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

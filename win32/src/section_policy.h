// The rules by which a thread that finds a critical section taken decides
// what to do next: look at the section again, take it, nap on it, or register
// and sleep until a release wakes it. section_locks.h says why the section
// has each rule; here each is a pure function or a small value type over what
// the thread has seen, with spins counted in looks (one pause and one read of
// the section) rather than timed, so that a table test pins every decision
// without threads or a clock (tests/section_policy_test.cpp). A leaf: it
// includes nothing of the layer's.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace win32_posix {

// How many times a section has changed hands, modulo 256; each new owner adds
// one. A waiter that sees it move knows that the section changed hands, even
// if it never saw the section free.
using HandCount = std::uint8_t;

// What a waiter does next.
enum class Next {
    look,   // pause, then look at the section again
    take,   // try to take the section, which it has just seen free
    nap,    // wait on the lock word for a while, where no release wakes it
    sleep,  // register, mark the word, and sleep until a release wakes it
};

// A spin's lengths, in looks, for the machine it runs on.
struct SpinLengths {
    // A stay no longer than this, from one change of hands to the next, is an
    // owner taking the section straight back, or a crowd passing it round.
    std::uint32_t quickStay;
    // The bounds of a spin's budget.
    std::uint32_t shortest;
    std::uint32_t longest;

    static constexpr SpinLengths forLooksPerMicrosecond(std::uint32_t looks) noexcept
    {
        return {looks, 2 * looks, 20 * looks};
    }
};

// The spin slot: at most one thread spins on a section at a time, so that
// with more threads than CPUs the spinners do not take the CPUs that the owner
// and the work outside the section need. The slot holds the section's count
// of changes of hands when its spin began. A spin that has watched the
// section change hands kMostChanges times is over, whatever it was waiting
// for (a spin within its budget sees far fewer changes, each at least a quick
// stay apart), so a slot that old belongs to a spinner that the scheduler
// took off its CPU mid-spin, and the next thread to come takes it over
// instead of leaving every waiter of the section to nap or sleep until that
// spinner runs again.
struct SpinSlot {
    using Value = std::uint16_t;
    static constexpr Value kEmpty = 0;
    static constexpr HandCount kMostChanges = 32;

    static constexpr Value claimedAt(HandCount hands) noexcept { return 0x100u | hands; }
    static constexpr bool hasLapsed(HandCount began, HandCount now) noexcept
    {
        return static_cast<HandCount>(now - began) >= kMostChanges;
    }
    // Whether a thread that comes when the section's count is now may take
    // the slot.
    static constexpr bool isOpen(Value slot, HandCount now) noexcept
    {
        return slot == kEmpty || hasLapsed(static_cast<HandCount>(slot), now);
    }
};

// How a spin ended.
enum class SpinEnd {
    acquired,        // it took the section
    quickStays,      // it watched two changes of hands a quick stay apart
    heldThroughout,  // its budget ran out while an owner stayed
    lapsed,          // the section changed hands too often for it to be a spin
};

// What a section remembers of its spins, for the next spinner's budget and
// for the waiters that find another thread spinning.
struct SpinRecord {
    // What recent spins needed, as a running average in 256ths of the longest
    // spin. A spin that outlasted its hold counts as needing its whole budget,
    // so a section whose owners stay long lets its spins grow to the longest,
    // and one whose owners leave quickly keeps them short.
    std::uint8_t needed = 0;
    // The last spin ended on quick stays: a waiter that finds another thread
    // spinning naps, where after long stays it registers to sleep at once.
    bool quickStays = true;

    // Twice what recent spins needed, within the bounds.
    constexpr std::uint32_t budget(const SpinLengths &lengths) const noexcept
    {
        return std::clamp(2 * needed * lengths.longest / 256, lengths.shortest, lengths.longest);
    }

    constexpr SpinRecord after(SpinEnd end, std::uint32_t looks,
                               const SpinLengths &lengths) const noexcept
    {
        SpinRecord next{needed, end == SpinEnd::quickStays};
        if (end == SpinEnd::acquired || end == SpinEnd::heldThroughout) {
            const int now =
                static_cast<int>(std::min(looks, lengths.longest) * 255 / lengths.longest);
            next.needed = static_cast<std::uint8_t>(needed + (now - needed) / 8);
        }
        return next;
    }
};

// One thread's way through an enter that found the section taken: given
// whether it saw the section free and the section's count of changes of
// hands at each look, what it does next. A thread that holds the spin slot
// spins: it takes the section when it sees it free with nobody having taken
// it since its last look, that is when the owner it waited for has left; it
// naps when the section changes hands twice a quick stay apart, so that an
// owner that keeps taking the section back goes on alone; it registers to
// sleep when an owner outstays the spin's budget. A thread without the slot
// naps or sleeps at once, as the section's last spin chose. After the spin
// or the nap the thread takes the section whenever it sees it free and
// sleeps otherwise: it spins and naps at most once per enter.
class Waiter {
public:
    static constexpr Waiter spinner(HandCount hands, std::uint32_t budget,
                                    std::uint32_t quickStay) noexcept
    {
        Waiter waiter;
        waiter.phase_ = Phase::spinning;
        waiter.began_ = waiter.seen_ = hands;
        waiter.budget_ = budget;
        waiter.quickStay_ = quickStay;
        return waiter;
    }

    static constexpr Waiter withoutSpin(bool quickStays) noexcept
    {
        Waiter waiter;
        waiter.phase_ = quickStays ? Phase::napFirst : Phase::sleeping;
        return waiter;
    }

    constexpr Next next(bool free, HandCount hands) noexcept
    {
        if (phase_ == Phase::spinning)
            return nextLook(free, hands);
        if (free)
            return Next::take;
        if (phase_ == Phase::napFirst) {
            phase_ = Phase::sleeping;
            return Next::nap;
        }
        return Next::sleep;
    }

    constexpr bool spinning() const noexcept { return phase_ == Phase::spinning; }
    // How the spin ended: acquired until it has ended otherwise.
    constexpr SpinEnd spinEnd() const noexcept { return end_; }
    constexpr std::uint32_t looks() const noexcept { return looks_; }

private:
    enum class Phase { spinning, napFirst, sleeping };

    constexpr Next nextLook(bool free, HandCount hands) noexcept
    {
        ++looks_;
        if (hands != seen_) {
            // Another owner since the last look. The first change may end a
            // stay that the spin saw only the tail of, so only the stays
            // after it are timed.
            const bool quick = changes_ > 0 && looks_ - changedAt_ <= quickStay_;
            ++changes_;
            seen_ = hands;
            changedAt_ = looks_;
            if (quick)
                end_ = SpinEnd::quickStays;
            else if (SpinSlot::hasLapsed(began_, hands))
                end_ = SpinEnd::lapsed;
            else
                return Next::look;
        } else if (free) {
            return Next::take;
        } else if (looks_ < budget_) {
            return Next::look;
        } else {
            end_ = SpinEnd::heldThroughout;
        }
        // The spin is over. A word seen free is taken, as after any other
        // wait; only a taken one is napped or slept on.
        phase_ = Phase::sleeping;
        if (free)
            return Next::take;
        return end_ == SpinEnd::quickStays ? Next::nap : Next::sleep;
    }

    Phase phase_ = Phase::sleeping;
    SpinEnd end_ = SpinEnd::acquired;
    HandCount began_ = 0;
    HandCount seen_ = 0;
    std::uint32_t budget_ = 0;
    std::uint32_t quickStay_ = 0;
    std::uint32_t looks_ = 0;
    std::uint32_t changes_ = 0;
    std::uint32_t changedAt_ = 0;
};

// The calling thread's naps, across every section: a thread that keeps
// colliding is in a crowd, whichever section it collides on. With more
// threads than CPUs, a napper that comes back after a short nap finds the
// crowd still there and collides again at once, so both CPUs keep running
// threads of the same section and its cache lines keep moving. A thread that
// collides within kStreak of the planned end of its last nap therefore naps
// twice as long as last time, up to kLongest, until the crowd thins to about
// one thread per section; one that has not collided for a while starts again
// from kFirst. The first nap is long enough for an owner that stays a few
// microseconds (the kernel's timer slack makes it last tens of microseconds
// anyway); the longest stays below the scheduler's base slice of 0.75 ms, so
// that the owner runs alone for about as long as the scheduler would give it
// before the napper's turn anyway.
class NapStreak {
public:
    static constexpr std::chrono::microseconds kFirst{20};
    static constexpr std::chrono::microseconds kLongest{640};
    static constexpr std::chrono::microseconds kStreak{1000};

    // The length of the nap that a thread colliding at now takes.
    constexpr std::chrono::microseconds next(std::chrono::steady_clock::time_point now) noexcept
    {
        last_ = now - lastEnds_ < kStreak ? std::clamp(2 * last_, kFirst, kLongest) : kFirst;
        lastEnds_ = now + last_;
        return last_;
    }

private:
    std::chrono::steady_clock::time_point lastEnds_{};
    std::chrono::microseconds last_{0};
};

}  // namespace win32_posix

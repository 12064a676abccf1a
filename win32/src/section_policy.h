// The rules by which a thread that finds a critical section taken decides
// what to do next: look at the section again, take it, nap on it, register
// and sleep until a release wakes it, or claim it once it has been passed
// over for long enough. section_locks.h says why the section has each rule;
// here each is a pure function or a small value type over what the thread
// has seen, with spins counted in looks (one pause and one read of the
// section) rather than timed, so that a table test pins every decision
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
    claim,  // claim the section (Patience), then look again
};

// A spin's lengths, in looks, for the machine it runs on.
struct SpinLengths {
    // A stay no longer than this, from one change of hands to the next, is an
    // owner taking the section straight back, or a crowd passing it round.
    std::uint32_t quickStay;
    // The longest a spin lasts: long enough to wait out a stay of ten
    // microseconds, which a sleep and a wake would stretch by several; short
    // beside a scheduler slice, so that a spin that waits for nothing costs
    // little.
    std::uint32_t budget;
    // How long a thread leaves a free section to the waiter that claimed it
    // (Patience): a running claimer sees the section free within a move of
    // its cache line, so a claimer that lets it stand free this long is not
    // running, and its claim no longer counts.
    std::uint32_t holdBack = 0;

    static constexpr SpinLengths forLooksPerMicrosecond(std::uint32_t looks) noexcept
    {
        return {looks, 20 * looks, 2 * looks};
    }
};

// How long a waiter lets the section pass it by before it claims the section:
// kMostPasses changes of hands to others, or kLongestWait since it first
// napped or slept, whichever comes first. A claim holds back every other
// thread that would take the section, newcomers and the releaser coming
// straight back included, but only while the claimer runs: it is made and
// kept only by a spinning waiter, withdrawn before the claimer naps or
// sleeps, and ignored by whoever sees the section stand free for
// SpinLengths::holdBack looks without the claimer taking it. So a claimer
// that is suspended holds nobody back for longer than that, once.
class Patience {
public:
    static constexpr std::uint32_t kMostPasses = 16;
    static constexpr std::chrono::microseconds kLongestWait{200};

    constexpr explicit Patience(HandCount hands) noexcept : seen_(hands) {}

    // At every look: the section's count of changes of hands. A wait may
    // hide a multiple of 256 changes, which the clock's rule then covers.
    constexpr void saw(HandCount hands) noexcept
    {
        passes_ += static_cast<HandCount>(hands - seen_);
        seen_ = hands;
    }
    // After a nap or a sleep: how long since the waiter's first one began.
    constexpr void waited(std::chrono::nanoseconds sinceFirstWait) noexcept
    {
        if (sinceFirstWait >= kLongestWait)
            passes_ = std::max(passes_, kMostPasses);
    }
    constexpr bool exhausted() const noexcept { return passes_ >= kMostPasses; }

private:
    HandCount seen_;
    std::uint32_t passes_ = 0;
};

// One thread's way through an enter that found the section taken: given
// whether it saw the section free, the section's count of changes of hands,
// and whether another waiter's claim stands, at each look, what it does next.
// It takes the section whenever it sees it free and unclaimed. Otherwise it
// first spins: it naps once two stays in a row, each from one change of
// hands to the next, have been quick, so that an owner that keeps taking the
// section back goes on alone, and sleeps once its budget is spent, the owner
// staying long. After the spin it sleeps whenever it finds the section
// taken: it spins and naps at most once per enter. Once its patience is
// exhausted (Patience) it claims the section when no other claim stands, and
// then spins, never napping, until it gets the section or an owner outstays
// the budget, when it withdraws the claim and sleeps. A free section that
// another waiter has claimed is left to it for holdBack looks, and then
// taken. A thread that left the section to a claimer naps at its next sight
// of the section taken, if it is still in its first spin (note [5] of
// section_locks.h says why).
class Waiter {
public:
    // The quick stays in a row that send a spinner to nap; note [5] of
    // section_locks.h says why one is not enough.
    static constexpr std::uint32_t kQuickStaysToNap = 2;

    constexpr Waiter(HandCount hands, const SpinLengths &lengths) noexcept
        : seen_(hands), lengths_(lengths), patience_(hands)
    {
    }

    constexpr Next next(bool free, HandCount hands, bool claimedByOther = false) noexcept
    {
        patience_.saw(hands);
        if (free) {
            if (claimedByOther && !claimant_ && ++heldBack_ <= lengths_.holdBack) {
                leftToClaimer_ = true;
                return Next::look;
            }
            overridesClaim_ = claimedByOther && !claimant_;
            heldBack_ = 0;
            return Next::take;
        }
        heldBack_ = 0;
        if (claimant_)
            return claimantNext(hands);
        if (patience_.exhausted() && !claimedByOther)
            return Next::claim;
        if (!spinning_)
            return Next::sleep;
        if (leftToClaimer_)
            return endSpin(Next::nap);
        ++looks_;
        if (hands != seen_) {
            // Another owner since the last look. The first change may end a
            // stay that the spin saw only the tail of, so only the stays
            // after it are timed.
            const bool quick = changed_ && looks_ - changedAt_ <= lengths_.quickStay;
            changed_ = true;
            seen_ = hands;
            changedAt_ = looks_;
            quickStays_ = quick ? quickStays_ + 1 : 0;
            if (quickStays_ >= kQuickStaysToNap)
                return endSpin(Next::nap);
        }
        if (looks_ >= lengths_.budget)
            return endSpin(Next::sleep);
        return Next::look;
    }

    // The claim that Next::claim asked for stands; the thread holds it until
    // it takes the section or sleeps.
    constexpr void claimed(HandCount hands) noexcept
    {
        claimant_ = true;
        seen_ = hands;
        looks_ = 0;
    }
    constexpr void waited(std::chrono::nanoseconds sinceFirstWait) noexcept
    {
        patience_.waited(sinceFirstWait);
    }

    // Whether the thread is still in its first spin, having neither napped
    // nor slept: only such a thread takes the section unmarked, claimant or
    // not, since only it can hold no release's wake.
    constexpr bool spinning() const noexcept { return spinning_; }
    constexpr bool claimant() const noexcept { return claimant_; }
    // Whether the take it was just told to try overrides a claim that no
    // longer counts, which the taker then withdraws.
    constexpr bool overridesClaim() const noexcept { return overridesClaim_; }

private:
    constexpr Next endSpin(Next next) noexcept
    {
        spinning_ = false;
        return next;
    }

    // A claimant spins while the section changes hands, and sleeps, its
    // claim withdrawn, once one owner outstays the budget.
    constexpr Next claimantNext(HandCount hands) noexcept
    {
        if (hands != seen_) {
            seen_ = hands;
            looks_ = 0;
        }
        if (++looks_ < lengths_.budget)
            return Next::look;
        claimant_ = false;
        spinning_ = false;
        return Next::sleep;
    }

    HandCount seen_;
    SpinLengths lengths_;
    Patience patience_;
    bool spinning_ = true;
    bool changed_ = false;
    bool claimant_ = false;
    bool overridesClaim_ = false;
    bool leftToClaimer_ = false;
    std::uint32_t looks_ = 0;
    std::uint32_t changedAt_ = 0;
    std::uint32_t heldBack_ = 0;
    std::uint32_t quickStays_ = 0;  // in a row, the last one ending at changedAt_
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
// anyway). Each return from a nap is one slow acquisition, and a crowd's
// nappers come back about once per longest nap each; at about a millisecond
// half a dozen of them make fewer than one acquisition in a hundred wait a
// nap. A streak outlasts the longest nap more than twice over: two threads
// that take turns run alone while the other naps, and a streak shorter than
// the other's longest nap would start one of them again from kFirst at each
// turn, so that it napped short and claimed early while the other napped
// long, and got most of the section. The streak stands when a thread gets the
// section by its claim: started again at kFirst, a crowd's nappers would be
// back every few tens of microseconds, spent in patience, and claim at once,
// so that every few acquisitions would wait a nap; the rotation of naps comes
// from the bargers that a claim holds back instead (Waiter).
class NapStreak {
public:
    static constexpr std::chrono::microseconds kFirst{20};
    static constexpr std::chrono::microseconds kLongest{1024};
    static constexpr std::chrono::microseconds kStreak{2560};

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

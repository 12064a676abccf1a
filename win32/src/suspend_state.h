// A thread's suspension state: its suspend count and where it is, in one
// atomic word, and the only code that writes that word.
//
// Win32 can stop a thread anywhere; POSIX can only ask a thread to stop
// itself. The suspender and the thread therefore meet on this word: the
// count and the flags share it, so that the one atomic step that raises the
// count also tells the suspender where the thread is, and a thread that
// clears a flag that suspenders rely on does so only in a step that fails if
// the count has moved. Each transition below is one compare-and-swap loop
// with the precondition it assumes and the invariant it keeps checked in
// builds with WIN32_POSIX_CHECKS (debug and the sanitizer builds); a failed
// check says where on standard error and aborts. Only atomics are used, so
// the signal handler may call what it needs.
//
// The flags, and who sets and clears them:
//
//   Waiting         the thread, in a layer wait (enterWait / leaveWait),
//                   and in any wait of a handler of the program's that
//                   interrupted it (stayWaiting).
//   Napping         beside Waiting, while the wait is a section's nap; read
//                   only by the tests, which must not take a nap for a wait.
//   OutsideRoutine  set at birth, cleared as the routine begins
//                   (leaveRoutine), set again past the exit work (enterExit).
//   StopDeferred    the handler, inside a deferral zone (noteDeferredStop);
//                   the thread, as the zone closes (clearDeferredStop).
//   Parked          the thread, while it sleeps until the count is zero
//                   (park / unpark).
//   Ended           the thread, once its exit work is over (end); final.
//
// Waiting, OutsideRoutine and StopDeferred tell a suspender that the thread
// will look at its count before it runs any more of its own code from where
// it is; a handler of the program's that a signal runs on top of a wait is
// the program's code, which the suspender stops with the signal once it sees
// that its wakes go unanswered (suspension.cpp). The thread sets Waiting and
// OutsideRoutine, and clears all three, only while the count is zero; while
// it is above, those transitions fail and the thread parks first.
// StopDeferred is the other way round: the handler sets it only while the
// count is above zero, to note a stop that a suspension asked for, and not
// at all once a resume has brought the count back.
//
// The word takes its atomics and their orders from a platform (platform.h),
// so that the memory-order check (win32/check/) compiles this header too.
// There the lower, the transitions at zero and the park each order what one
// side did before what the other does next: what the thread did before it
// stopped before its suspender's reads, and what a resumer did before the
// thread's next steps; each made relaxed is caught as a data race.
#pragma once

#include "check.h"
#include "platform.h"

#include <windows.h>

#include <cstdint>

namespace win32_posix {

// Platform: the atomics and their orders (platform.h).
template <class Platform>
class BasicSuspendState {
public:
    using Word = std::uint32_t;

    static constexpr Word kCountMask = 0xFF;
    static constexpr Word kWaiting = 1u << 8;
    static constexpr Word kOutsideRoutine = 1u << 9;
    static constexpr Word kStopDeferred = 1u << 10;
    static constexpr Word kParked = 1u << 11;
    static constexpr Word kEnded = 1u << 12;
    static constexpr Word kNapping = 1u << 13;
    // A thread with any of these set checks its count before it goes on from
    // where it is, so the suspension that raises its count sends no signal.
    static constexpr Word kStopsByItself = kWaiting | kOutsideRoutine | kStopDeferred;

    static constexpr Word countOf(Word word) noexcept { return word & kCountMask; }

    // What holds of every value the word takes.
    static constexpr bool isValid(Word word) noexcept
    {
        const Word known =
            kCountMask | kWaiting | kOutsideRoutine | kStopDeferred | kParked | kEnded | kNapping;
        return (word & ~known) == 0 && countOf(word) <= MAXIMUM_SUSPEND_COUNT &&
               ((word & kNapping) == 0 || (word & kWaiting) != 0) &&
               ((word & kEnded) == 0 ||
                (countOf(word) == 0 && (word & (kWaiting | kParked | kStopDeferred)) == 0 &&
                 (word & kOutsideRoutine) != 0));
    }

    // A thread not yet started: outside its routine, and with a count of 1
    // when it is created suspended.
    // model(suspension): SuspendState.createSuspended
    explicit BasicSuspendState(bool startSuspended) noexcept
        : word_(kOutsideRoutine | (startSuspended ? 1u : 0u))
    {
    }

    Word load() const noexcept { return word_.load(); }
    // A parked thread sleeps on the word; a resume that brings the count to
    // zero wakes it there.
    const typename Platform::template Atomic<Word> &futexWord() const noexcept { return word_; }

    // Suspender: one more. Refused (false) once the thread has ended or at
    // MAXIMUM_SUSPEND_COUNT. before is the word as the step found it, which
    // says where the thread was.
    // A relaxed raise would do, and passes the memory-order check: the
    // thread's own compare-and-swaps read the newest count whatever its
    // order, the signal's delivery is ordered by the kernel, and a suspender
    // that goes on to rely on a flag (Waiting and the word the thread
    // published) loads the word again first. It stays sequentially
    // consistent, like every step here, so that the protocol's argument has
    // one total order to be made in.
    bool raise(Word &before) noexcept
    {
        Word word = word_.load();
        do {
            WIN32_POSIX_CHECK(isValid(word));
            before = word;
            if ((word & kEnded) != 0 || countOf(word) == MAXIMUM_SUSPEND_COUNT)
                return false;
        } while (!word_.compare_exchange_weak(word, word + 1, Platform::raise));
        WIN32_POSIX_CHECK(isValid(word + 1));
        return true;
    }

    // Resumer: one less. The caller has seen the count above zero, and only
    // suspenders and resumers, which take turns, change it.
    Word lower() noexcept
    {
        Word word = word_.load();
        do {
            WIN32_POSIX_CHECK(isValid(word) && countOf(word) > 0);
        } while (!word_.compare_exchange_weak(word, word - 1, Platform::lower));
        return word;
    }

    // The thread, about to sleep in a layer wait. False while the count is
    // above zero: the thread parks first.
    bool enterWait(bool nap) noexcept
    {
        const Word word = word_.load();
        WIN32_POSIX_CHECK((word & (kWaiting | kParked | kOutsideRoutine | kEnded)) == 0);
        return changeAtZero(nap ? kWaiting | kNapping : kWaiting, 0);
    }

    // The thread, back from a layer wait. False while the count is above
    // zero: the thread parks first.
    bool leaveWait() noexcept
    {
        WIN32_POSIX_CHECK((word_.load() & (kWaiting | kParked)) == kWaiting);
        return changeAtZero(0, kWaiting | kNapping);
    }

    // The thread, already marked Waiting, about to sleep in a wait of its own
    // inside a handler of the program's that interrupted its wait, or back
    // from that sleep. Nothing changes: the interrupted wait's mark covers
    // this one. False while the count is above zero: the thread parks first.
    bool stayWaiting() noexcept
    {
        WIN32_POSIX_CHECK((word_.load() & (kWaiting | kParked)) == kWaiting);
        return changeAtZero(0, 0);
    }

    // The thread: marks itself parked if its count is above zero; false if it
    // is not (resumed before it got here).
    bool park() noexcept
    {
        Word word = word_.load();
        do {
            WIN32_POSIX_CHECK(isValid(word) && (word & (kParked | kEnded)) == 0);
            if (countOf(word) == 0)
                return false;
        } while (!word_.compare_exchange_weak(word, word | kParked, Platform::park));
        return true;
    }

    // The thread: clears Parked once the count is zero; false before.
    bool unpark() noexcept
    {
        WIN32_POSIX_CHECK((word_.load() & kParked) != 0);
        return changeAtZero(0, kParked);
    }

    // The signal handler, inside a deferral zone: the thread stops as the
    // zone closes. False, and nothing noted, if a resume has brought the
    // count back to zero since the handler looked.
    bool noteDeferredStop() noexcept
    {
        Word word = word_.load();
        do {
            WIN32_POSIX_CHECK(isValid(word) && (word & (kStopDeferred | kParked | kEnded)) == 0);
            if (countOf(word) == 0)
                return false;
        } while (!word_.compare_exchange_weak(word, word | kStopDeferred));
        return true;
    }

    // The thread, closing its zone: false while the count is above zero.
    bool clearDeferredStop() noexcept
    {
        WIN32_POSIX_CHECK((word_.load() & (kStopDeferred | kParked)) == kStopDeferred);
        return changeAtZero(0, kStopDeferred);
    }

    // The thread, as its routine begins: false while the count is above zero.
    bool leaveRoutine() noexcept
    {
        WIN32_POSIX_CHECK((word_.load() & (kOutsideRoutine | kParked | kEnded)) == kOutsideRoutine);
        return changeAtZero(0, kOutsideRoutine);
    }

    // The thread, past its exit work: false while the count is above zero.
    bool enterExit() noexcept
    {
        WIN32_POSIX_CHECK((word_.load() & (kOutsideRoutine | kParked | kWaiting | kEnded)) == 0);
        return changeAtZero(kOutsideRoutine, 0);
    }

    // The thread, last: false while the count is above zero. Once it holds,
    // every raise is refused.
    bool end() noexcept
    {
        WIN32_POSIX_CHECK((word_.load() & (kOutsideRoutine | kParked | kEnded)) == kOutsideRoutine);
        return changeAtZero(kEnded, 0);
    }

private:
    // Sets and clears flags in one step that fails while the count is above
    // zero, so that a flag that lets suspenders skip the signal is never set,
    // nor one that they relied on cleared, behind a suspension's back.
    bool changeAtZero(Word set, Word clear) noexcept
    {
        Word word = word_.load();
        do {
            WIN32_POSIX_CHECK(isValid(word));
            if (countOf(word) != 0)
                return false;
        } while (!word_.compare_exchange_weak(word, (word | set) & ~clear, Platform::changeAtZero));
        WIN32_POSIX_CHECK(isValid((word | set) & ~clear));
        return true;
    }

    typename Platform::template Atomic<Word> word_;
};

using SuspendState = BasicSuspendState<AtomicPlatform>;
static_assert(sizeof(SuspendState) == 4);

}  // namespace win32_posix

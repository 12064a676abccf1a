// Suspension, the suspender's side: how SuspendThread brings a thread to one
// of its stop points (suspension.cpp), and how ResumeThread lets it go.
//
// How a suspender brings a thread to a stop, by where the thread is:
//  - Running its own code: the suspender sends it the suspend signal, whose
//    handler parks it. Only the suspension that raised the count from zero
//    sends it; a later one waits for the same stop, and sends the signal
//    itself if that stop has not come by the time it gives up (note 4).
//  - Marked Waiting, inside a layer wait: the suspender wakes it out of its
//    futex sleep through the thread's own wake bit, and the thread parks. No
//    signal is sent, which matters under qemu-i386, where a thread that has
//    handled a signal goes on with another thread's thread-local storage. A
//    wake can land just before the thread enters the kernel and be lost, so
//    the suspender wakes it again every millisecond until it has parked.
//    Where a handler of the program's runs on top of the wait, the wakes
//    reach nothing, and the suspender sends the signal after all (note 2).
//  - Outside its routine (not started, or past its exit work), or with a
//    stop deferred: it parks by itself before it runs more of its own code.
//
// What SuspendThread waits for
// ----------------------------
// Win32's own contract is asynchronous: the count is raised and the thread
// stops as soon as it can. The layer returns only once the thread has
// stopped, where that is prompt, because callers of a suspension usually go
// on to look at what the thread was doing, and because from then on the
// thread runs no handler. Where the stop cannot come promptly, SuspendThread
// returns with the count raised and the stop pending, and the thread stops as
// soon as it can:
//
//  - with the signal blocked by the thread's own code (a common worker idiom),
//    or by a handler of the program's while it runs: once the suspender has
//    seen that in the kernel's account of the thread. The kernel keeps the
//    signal pending, so the thread parks when it unblocks it;
//  - inside a deferral zone that sleeps in the kernel, waiting for a lock
//    that a stopped thread holds (the allocator's, say): once the suspender
//    has seen it asleep there. The thread parks as the zone closes;
//  - for anything the layer cannot see (a sanitizer's runtime holding the
//    signal back, say), after kPromptStopMs.
//
// Where the signal cannot be sent at all to a thread that needs it (its
// disposition is no longer the layer's), the count is lowered again and
// SuspendThread returns (DWORD)-1: a success always leaves a thread that
// runs none of its own code from then on, stopped or with its stop pending.
//
// The steps that win32/model/suspension.pml and section.pml model carry
// their tags, as scripts/check-models tells.
//
// Notes
// -----
// 1. Suspenders and resumers of one thread change its count under a small
//    lock of the thread's, and their caller records each call under it too
//    (the trace, in thread.cpp): a resume is recorded before it lowers the
//    count, so that the record comes before anything the resumed thread
//    does; a suspension is recorded once the thread has stopped, while no
//    resume can let it go. The lock is never held across a wait: a suspender
//    raises the count, lets go, brings the thread to a stop, and takes the
//    lock again.
// 2. A suspender's view of a target marked Waiting that its wakes have not
//    stopped (WaitingTarget). A target asleep in its wait stops within
//    microseconds of its wake; one that has not stopped a round later
//    (kRewakeMs) is either waiting for a processor, which needs nothing, or
//    held outside its wait by a handler of the program's that runs on top of
//    it, which only the signal stops. From that round on, a target that uses
//    kHeldProcessorNs of processor time without stopping runs more than the
//    wait's few steps, and one that the kernel finds asleep just after two
//    wakes in a row sleeps where the wake does not reach: either is held
//    outside its wait. A target that only waits for a processor does
//    neither, so the usual waiting thread, however slow to get back onto a
//    processor, is never sent the signal. The look is made under the
//    target's count lock with its count above zero, so that no resume lets
//    the target go on, and perhaps end, while its thread is read and
//    signalled.
// 3. Where the suspender cannot tell a waiting target from one held outside
//    its wait (the kernel's account cannot be read: no descriptor left, or
//    /proc not mounted), or has not told them apart by kPromptStopMs (a
//    handler starved of processor time, which neither runs nor sleeps), it
//    sends the signal all the same. To a thread that is in its wait after
//    all the signal is harmless: its handler parks it there, as its wake
//    would have.
// 4. A later suspender of a running target counts on the signal of the one
//    that raised the count from zero. That one may find it cannot send it
//    (the disposition is no longer the layer's) and refuse, after the later
//    one has raised the count: nothing would then stop the thread, yet the
//    later one would give up with its stop pending and report a success. So
//    a suspender that did not send the signal itself, and reaches the give-up
//    with the target still running its own code, sends it then, under the
//    count lock with the count above zero, and refuses where it cannot. Where
//    the first signal is only held back (by the kernel, or by a sanitizer's
//    runtime), the second merges with it: the suspend signal is a standard
//    one, which does not queue, so the resend costs nothing.
#include "suspender.h"
#include "seam.h"
#include "suspend_signal.h"

namespace win32_posix {

namespace {

using Word = SuspendState::Word;

// How long a suspender waits for a stop before it asks the kernel whether the
// target has blocked the signal (or, inside a deferral zone, sleeps), how
// long it waits in all before it leaves the stop pending, and how often it
// wakes a waiting target again. A running thread stops within microseconds
// of the signal, a waiting one within microseconds of its wake; these only
// bound what the layer cannot see.
constexpr DWORD kAccountCheckMs = 10;
constexpr DWORD kPromptStopMs = 1000;
constexpr DWORD kRewakeMs = 1;

// Whether a target marked Waiting that the wakes have not stopped is held
// outside its wait (note 2).
class WaitingTarget {
public:
    WaitingTarget(pthread_t thread, pid_t tid) noexcept : thread_(thread), tid_(tid) {}

    // After each wake of the target: whether the caller should look, which
    // it does only once the first wake has had its round.
    bool unstoppedByAWake() noexcept { return ++wakes_ > 1; }

    // Under the target's count lock, with its count above zero.
    bool heldOutsideItsWait() noexcept
    {
        const long long used = processorTimeOf(thread_);
        if (usedBefore_ < 0)
            usedBefore_ = used;
        else if (used >= 0 && used - usedBefore_ >= kHeldProcessorNs)
            return true;
        const ThreadAccount account = threadAccount(tid_);
        if (!account.readable)
            return true;  // it cannot be told apart (note 3)
        asleepInARow_ = account.asleep ? asleepInARow_ + 1 : 0;
        return asleepInARow_ >= 2;
    }

private:
    static constexpr long long kHeldProcessorNs = 500'000;

    pthread_t thread_;
    pid_t tid_;
    int wakes_ = 0;
    long long usedBefore_ = -1;
    int asleepInARow_ = 0;
};

constexpr Word countOf(Word state)
{
    return SuspendState::countOf(state);
}

}  // namespace

Stop ThreadSuspension::bringToStop(Word before) noexcept
{
    SuspendState &state = thread_.stateWord();
    const bool running = (before & (SuspendState::kStopsByItself | SuspendState::kParked)) == 0;
    WIN32_POSIX_SEAM(stopBegins);
    // model(suspension): bringToStop.sendSuspendSignal
    if (running && countOf(before) == 0 && !sendSuspendSignal(thread_.pthread()))
        return Stop::refused;

    // model(suspension): bringToStop.stopped
    const auto stopped = [&] {
        const Word now = state.load();
        return countOf(now) == 0 ||
               (now & (SuspendState::kParked | SuspendState::kOutsideRoutine)) != 0;
    };
    WaitingTarget waiting(thread_.pthread(), thread_.tid());
    bool signalled = running;
    const bool sentIt = running && countOf(before) == 0;
    const auto signalRunningTarget = [&] {  // false where it cannot be sent (note 4)
        const ZonedLock lock(countLock_);
        const Word now = state.load();
        if (countOf(now) == 0 ||
            (now & (SuspendState::kStopsByItself | SuspendState::kParked)) != 0)
            return true;
        return sendSuspendSignal(thread_.pthread());
    };
    // A target marked Waiting that only the signal may stop (note 2): false
    // where the signal cannot be sent, and the call must refuse.
    const auto signalWaitingTarget = [&](bool cannotTell) {
        const ZonedLock lock(countLock_);
        // model(suspension): bringToStop.heldOutsideItsWait
        if (countOf(state.load()) == 0 || !(cannotTell || waiting.heldOutsideItsWait()))
            return true;
        signalled = sendSuspendSignal(thread_.pthread());
        return signalled;
    };
    Deadline giveUp = Deadline::after(kPromptStopMs);
    Deadline accountCheck = Deadline::after(kAccountCheckMs);
    while (!stopped()) {
        const Word now = state.load();
        const bool marksWaiting = (now & SuspendState::kWaiting) != 0;
        if (giveUp.passed()) {
            if (!marksWaiting && !sentIt && !signalRunningTarget())
                return Stop::refused;
            if (signalled || !marksWaiting)
                return Stop::pending;
            // Never told apart from a thread held outside its wait (note 3).
            if (!signalWaitingTarget(true))
                return Stop::refused;
            giveUp = Deadline::after(kPromptStopMs);
            accountCheck = Deadline::after(kAccountCheckMs);
        }
        if (marksWaiting) {
            WIN32_POSIX_SEAM(stopWake);
            // model(suspension): bringToStop.futexWakeThread
            // model(section): bringToStop.futexWakeThread
            thread_.wakeOutOfItsWait();
            if (!signalled && waiting.unstoppedByAWake()) {
                if (!signalWaitingTarget(false))
                    return Stop::refused;
                if (signalled)
                    accountCheck = Deadline::after(kAccountCheckMs);
            }
        }
        if (accountCheck.passed() && (signalled || !marksWaiting)) {
            // model(suspension): bringToStop.signalBlocked
            const ThreadAccount account = threadAccount(thread_.tid());
            // A deferred stop waits for its zone to close, which a zone
            // asleep in the kernel, waiting for a lock that a stopped thread
            // holds say, may not do for long. Elsewhere, a signal that the
            // thread blocks waits until it unblocks it.
            if ((now & SuspendState::kStopDeferred) != 0 ? account.asleep
                                                         : account.suspendSignalHeldBack)
                return Stop::pending;
            accountCheck = Deadline::after(kAccountCheckMs);
        }
        thread_.stateChanged().waitUntil(stopped, Deadline::after(kRewakeMs));
    }
    return Stop::stopped;
}

void ThreadSuspension::lowerCount() noexcept
{
    SuspendState &state = thread_.stateWord();
    // model(suspension): lowerCount.lower, model(section): lowerCount.lower
    const Word before = state.lower();
    if (countOf(before) == 1) {
        if ((before & SuspendState::kParked) != 0)
            futexWake(state.futexWord(), 1);  // model(suspension): lowerCount.futexWake
        // A suspender may still be waiting for a stop that is now off.
        thread_.stateChanged().wakeAll();
    }
}

Suspension ThreadSuspension::suspend() noexcept
{
    Word before = 0;
    {
        const ZonedLock lock(countLock_);
        // model(suspension): raise, model(section): raise
        if (!thread_.stateWord().raise(before))
            return {kRefusedCount, Stop::refused};  // model(suspension): raise.refused
    }
    const DWORD previous = countOf(before);
    if (thread_.isCallingThread())
        return {previous, Stop::pending};
    const Stop stop = bringToStop(before);
    if (stop == Stop::refused) {
        const ZonedLock lock(countLock_);
        // A resume may already have taken the raise back.
        if (countOf(thread_.state()) > 0)
            lowerCount();
        return {kRefusedCount, Stop::refused};
    }
    return {previous, stop};
}

bool ThreadSuspension::stands(const Suspension &suspension) const noexcept
{
    const Word now = thread_.state();
    return suspension.stop != Stop::refused && countOf(now) > 0 &&
           (suspension.stop == Stop::pending ||
            (now & (SuspendState::kParked | SuspendState::kOutsideRoutine)) != 0);
}

DWORD ThreadSuspension::count() const noexcept
{
    return countOf(thread_.state());
}

DWORD ThreadSuspension::resume() noexcept
{
    const DWORD previous = count();
    if (previous > 0)
        lowerCount();
    return previous;
}

bool ThreadSuspension::waitForEnd(const Deadline &deadline)
{
    return thread_.stateChanged().waitUntil(
        [&] { return (thread_.state() & SuspendState::kEnded) != 0; }, deadline);
}

}  // namespace win32_posix

// Suspension: how SuspendThread and ResumeThread are built on POSIX.
//
// What a suspended thread does
// ----------------------------
// Win32 can stop any thread of the process wherever it is, and a suspended
// thread runs nothing of its own, signal handlers included, until it is
// resumed. POSIX has no call that stops another thread; a thread can only be
// made to stop itself. The layer therefore brings each thread to a place
// where it parks by itself, on its state word (suspend_state.h), with every
// signal blocked, and gives it its own signal mask back only once it is
// resumed. A signal aimed at a suspended thread stays pending until then; a
// signal sent to the process goes to another thread that can take it, or
// waits for this one. A thread that is not suspended keeps its mask exactly
// as the program set it, inside the layer's waits too, so that Ctrl-C and the
// program's other signals reach it as usual.
//
// How a thread comes to stop, by where it is:
//
//  - Running its own code: the suspender sends it the layer's suspend signal
//    (suspend_signal.h), whose handler runs with every signal blocked and
//    parks the thread there.
//  - Inside one of the layer's own waits (a section it cannot have yet, a
//    section's nap, Sleep, WaitForSingleObject, or a suspender waiting for
//    its own target): it is marked Waiting, and will look at its count before
//    it goes on. The suspender wakes it out of its futex wait through the
//    thread's own wake bit (futexWakeThread) on the word it published; the
//    thread sees its count above zero, blocks every signal, and parks. No
//    signal is sent, which matters under qemu-i386 (below). A wake can land
//    just before the thread enters the kernel and be lost, so the suspender
//    wakes it again every millisecond until it has parked.
//  - Running a handler of the program's that a signal started inside one of
//    those waits: the thread is still marked Waiting, but the handler runs
//    the program's code, which sees no wake. A suspender whose wake has not
//    stopped the thread a round later watches it (WaitingTarget): once the
//    thread has used more processor time than the wait's own steps take, or
//    the kernel finds it asleep where the wake does not reach, the
//    suspender sends the signal after all, and its handler parks the thread
//    on top of the program's, as anywhere else in the program's code. A
//    handler that blocks the suspend signal while it runs leaves the stop
//    pending, like code that blocks it (below); the thread parks as the
//    handler returns, still inside its wait. A wait of the handler's own is
//    a suspension point like the one it interrupted: the thread stays
//    marked Waiting, publishes the inner wait's word while it sleeps there,
//    and stops by itself when woken. A thread stopped by the signal inside
//    a wait may keep a section's release wake that it took, as one stopped
//    just after its wait does: the section's other waiters sleep on until it
//    is resumed or the section is released again.
//  - Not yet started, or created suspended: the thread starts with every
//    signal blocked, and parks before its routine while its count is above
//    zero; only then does it take its creator's mask.
//  - Past its exit work: it blocks every signal, then parks while its count
//    is above zero before it marks itself ended.
//  - Inside a deferral zone (below): the handler notes the stop, and makes
//    the mask that the kernel restores as the handler returns every signal;
//    the thread parks as it closes the zone and gets its mask back once
//    resumed.
//
// Parking is a futex wait on the state word; ResumeThread wakes it when it
// brings the count to zero.
//
// The protocol is checked
// -----------------------
// win32/model/suspension.pml models these steps for the spin model checker,
// which tries every interleaving of the thread, two suspenders and the
// signal: a thread reported stopped runs no program code until resumed, a
// resumed thread goes on, and a suspender's wait ends. Each modelled step
// below carries a tag, "model(suspension): <step>", and the model the same
// tag; scripts/check-models fails when the two sets differ, so a change to a
// tagged step asks for the same change to the model.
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
// Where the signal cannot be sent at all (its disposition is no longer the
// layer's, or the kernel cannot queue it: RLIMIT_SIGPENDING), the count is
// lowered again and SuspendThread returns (DWORD)-1.
//
// The count lock
// --------------
// Suspenders and resumers of one thread change its count under a small lock
// of the thread's, and make their reports (the trace) under it too: a resume
// reports before it lowers the count, so that its events, and the end of a
// Suspended slice, come before anything the resumed thread does; a
// suspension reports once the thread has stopped, and begins the Suspended
// slice only if the thread still stands then and no slice is open, so that
// nested and crossing suspensions make one slice. The lock is never held
// across a wait: a suspender raises the count, lets go, brings the thread to
// a stop, and takes the lock again to report.
//
// What is deferred, and why
// -------------------------
// A thread stopped while it holds a lock blocks whoever needs that lock next,
// as on Windows. The layer must not be that lock-holder itself: its handle
// table's lock, the count locks, and its calls into the C library that take
// the library's own locks (allocating and freeing a thread's record, setting
// up its attributes, pthread_create) run inside DeferSuspension zones; what
// the library keeps under a lock and the layer needs on every creation, the
// default stack size, is read once before the first thread exists. A signal
// inside a zone only sets StopDeferred; the stop happens when the outermost
// zone closes. Without the zones a suspender could stop a thread that holds
// the handle table's lock and then wait for ever in its own ResumeThread, or
// stop a creator inside malloc and then wait for ever in its own
// CreateThread.
//
// Known limits
// ------------
//  - After a suspension that stopped a thread blocked in a system call that
//    signals interrupt and that is never restarted (nanosleep, usleep, poll,
//    select, epoll_wait, sem_timedwait, sigtimedwait and their kin; see
//    signal(7)), that call returns early with EINTR. Sleep and
//    std::this_thread::sleep_for do not: the first is a layer wait, the
//    second loops on EINTR.
//  - A thread suspended inside the C library while it holds one of its locks
//    (a stdio stream's, the allocator's) blocks whoever needs that lock next,
//    as a thread suspended inside the Windows heap does.
//  - The layer owns SIGRTMIN+3, and replaces any handler the program had for
//    it when it creates its first thread.
//  - A thread whose stop is pending runs its own code, handlers included,
//    until it stops; so does a thread between the moment its count is raised
//    and the moment SuspendThread returns, as on Windows.
//  - Under ThreadSanitizer, a thread blocked in a system call or a lock of its
//    own stops only when that call returns, because the sanitizer holds the
//    signal back until then.
//  - Under qemu-i386, a thread that returns from a signal handler goes on with
//    another thread's thread-local storage (qemu reloads the TLS segment from
//    a table that all threads share), so suspending threads that run their own
//    code is unreliable there. Waiting threads need no signal and are fine.
#include "suspension.h"
#include "seam.h"
#include "suspend_signal.h"

#include <cerrno>

namespace win32_posix {

constinit thread_local ThreadSelf tlsSelf{};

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

// A suspender's view of a target marked Waiting that its wakes have not
// stopped. A target asleep in its wait stops within microseconds of its
// wake; one that has not stopped a round later (kRewakeMs) is either
// waiting for a processor, which needs nothing, or held outside its wait by
// a handler of the program's that runs on top of it, which only the signal
// stops. From that round on, a target that uses kHeldProcessorNs of
// processor time without stopping runs more than the wait's few steps, and
// one that the kernel finds asleep just after two wakes in a row sleeps
// where the wake does not reach: either is held outside its wait. A target
// that only waits for a processor does neither, so the usual waiting
// thread, however slow to get back onto a processor, is never sent the
// signal (which matters under qemu-i386).
class WaitingTarget {
public:
    WaitingTarget(pthread_t thread, pid_t tid) noexcept : thread_(thread), tid_(tid) {}

    // After each wake of the target: whether the caller should look, which
    // it does only once the first wake has had its round.
    bool unstoppedByAWake() noexcept { return ++wakes_ > 1; }

    // The look, made under the target's count lock with its count above
    // zero, so that no resume lets the target go on, and perhaps end, while
    // its thread is read and signalled.
    bool heldOutsideItsWait() noexcept
    {
        const long long used = processorTimeOf(thread_);
        if (usedBefore_ < 0)
            usedBefore_ = used;
        else if (used >= 0 && used - usedBefore_ >= kHeldProcessorNs)
            return true;
        asleepInARow_ = threadAccount(tid_).asleep ? asleepInARow_ + 1 : 0;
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

// The layer's event count is compiled here, beside the suspendable wait that
// its sleep inlines, and nowhere else.
template class BasicEventCount<WaitPlatform>;

bool setUpSuspension() noexcept
{
    return installSuspendSignal(&SuspendableThread::onSuspendSignal);
}

SuspendableThread::SuspendableThread(bool startSuspended) noexcept
    : state_(startSuspended), suspendedSliceOpen_(startSuspended)
{
}

// On the thread itself, with every signal blocked: if its count is above
// zero, parks until it is back at zero. Only atomics and futex calls are
// used, so the signal handler may call it.
void SuspendableThread::parkWithSignalsBlocked() noexcept
{
    // model(suspension): park
    if (!state_.park())
        return;  // model(suspension): park.resumedFirst
    stateChanged_.wakeAll();
    for (;;) {
        const Word now = state_.load();
        if (countOf(now) == 0) {
            WIN32_POSIX_SEAM(parkSawNoCount);
            if (state_.unpark())  // model(suspension): unpark
                return;
            continue;  // suspended again meanwhile
        }
        futexWait(state_.futexWord(), now, Deadline::never());  // model(suspension): park.futexWait
    }
}

// On the thread itself: makes transition, which fails while the count is
// above zero, parking with every signal blocked until it succeeds. The
// thread's mask is untouched when it is not suspended.
template <class Transition>
void SuspendableThread::stopUntil(Transition transition) noexcept
{
    if (transition())
        return;
    sigset_t saved;
    blockEverySignal(saved);  // model(suspension): stopUntil.blockEverySignal
    do
        parkWithSignalsBlocked();
    while (!transition());
    restoreSignalMask(saved);  // model(suspension): stopUntil.restoreSignalMask
}

// model(suspension): onSuspendSignal
void SuspendableThread::onSuspendSignal(int, siginfo_t *, void *context) noexcept
{
    const int savedErrno = errno;
    ThreadSelf &self = tlsSelf;
    if (self.thread != nullptr) {
        SuspendableThread &thread = *self.thread;
        // This load must see the count that the suspender raised before it
        // sent the signal, and no atomic orders a signal's delivery after the
        // sender's writes: the kernel does. It queues a signal under the
        // target's sighand->siglock and takes it off the queue, before the
        // handler runs, under the same lock (kernel/signal.c:
        // send_signal_locked, and dequeue_signal from get_signal), and a
        // lock's release orders what came before it for whoever takes the
        // lock next (Documentation/memory-barriers.txt, "Lock acquisition
        // functions").
        const Word state = thread.state_.load();
        // Waiting is not among these: a thread marked Waiting that gets the
        // signal is running a handler of the program's on top of its wait,
        // or is a step away from its sleep, and parks here like any other.
        constexpr Word kNothingToDo =
            SuspendState::kOutsideRoutine | SuspendState::kStopDeferred | SuspendState::kParked;
        if ((state & kNothingToDo) != 0 || countOf(state) == 0) {
            // It stops by itself, is stopped, or was resumed before the
            // signal arrived: nothing to do.
        } else if (self.deferDepth > 0) {
            // model(suspension): onSuspendSignal.noteDeferredStop
            if (thread.state_.noteDeferredStop()) {
                blockEverySignalAfterHandler(context, self.savedMask);
                self.maskSaved = true;
                thread.stateChanged_.wakeAll();
            }
        } else {
            // The handler runs with every signal blocked.
            thread.parkWithSignalsBlocked();
        }
    }
    errno = savedErrno;
}

void SuspendableThread::enterRoutine(const sigset_t &routineMask) noexcept
{
    tlsSelf.thread = this;
    const pid_t self = gettid();
    threadBit_.store(futexThreadBit(self));
    tid_.store(self);
    // Every signal is blocked from the start, so parking needs no more.
    // model(suspension): enterRoutine.leaveRoutine
    while (!state_.leaveRoutine())
        parkWithSignalsBlocked();
    restoreSignalMask(routineMask);  // model(suspension): enterRoutine.restoreSignalMask
}

void SuspendableThread::finish() noexcept
{
    // The thread is past the program's code: it takes no more signals, so a
    // suspended thread runs no handler on its way out, and a late suspend
    // signal finds nothing to do. Once OutsideRoutine is set nobody signals
    // it, and once tlsSelf is empty nothing here reads the record, which may
    // then be freed.
    sigset_t ignored;
    blockEverySignal(ignored);   // model(suspension): finish.blockEverySignal
    while (!state_.enterExit())  // model(suspension): finish.enterExit
        parkWithSignalsBlocked();
    while (!state_.end())  // model(suspension): finish.end
        parkWithSignalsBlocked();
    tlsSelf.thread = nullptr;
    stateChanged_.wakeAll();
}

void SuspendableThread::sleep(const std::atomic<std::uint32_t> &word, std::uint32_t seen,
                              const Deadline &deadline, bool nap) noexcept
{
    if ((state_.load() & SuspendState::kWaiting) != 0) {
        sleepInsideHandler(word, seen, deadline, nap);
        return;
    }
    // Published before the thread marks itself waiting, so that a suspender
    // that sees it waiting knows where to wake it.
    waitWord_.store(&word);
    // model(suspension): sleep.enterWait, model(section): sleep.enterWait
    stopUntil([&] { return state_.enterWait(nap); });
    // The thread's own bit, which it stored itself as it started: its own
    // read of it needs no order.
    const std::uint32_t bit = threadBit_.load(std::memory_order_relaxed);
    if (nap)
        futexNap(word, seen, deadline, bit);  // model(section): sleep.futexNap
    else
        // model(suspension): sleep.futexWait, model(section): sleep.futexWait
        futexWait(word, seen, deadline, bit);
    WIN32_POSIX_SEAM(sleepReturned);
    // model(suspension): sleep.leaveWait, model(section): sleep.leaveWait
    if (state_.leaveWait())
        return;
    // Suspended meanwhile. The wake-up that ended the sleep may have been the
    // only one (a section's release wakes one waiter): the thread hands it
    // on, so that the others do not sleep on in front of a free section. At
    // worst another sleeper looks once for nothing. A word that still holds
    // what the thread slept on owes nobody a wake: a section's word that is
    // still marked is woken by its next release, whoever marked it. Handing
    // on there anyway would only send a sleeper round its loop for nothing,
    // running its own code just while a suspender may be coming for it too.
    // A napper was never woken by a release, so it has nothing to hand on.
    // That this load sees the word a release freed, when that release's
    // wake is what ended the sleep, rests on the kernel, since no atomic ties
    // the two together: futex_wake makes a full memory barrier after the
    // waker's stores and before it takes a sleeper off the queue (the notes
    // on ordering in kernel/futex/waitwake.c), and a wake that wakes a thread
    // orders the waker's earlier stores before the woken thread's later loads
    // (Documentation/memory-barriers.txt, "Sleep and wake-up functions"). A
    // thread woken otherwise, by its suspender or a signal, may see the word
    // as it slept on it, and then took no release's wake.
    // model(section): sleep.handOnCheck
    if (!nap && word.load() != seen)
        futexWake(word, 1);                         // model(section): sleep.handOn
    stopUntil([&] { return state_.leaveWait(); });  // model(section): sleep.park
}

// A handler of the program's that interrupted one of the thread's waits
// waits in turn. The thread stays marked Waiting throughout, so this wait is
// a suspension point like the one it interrupted: it publishes its own word
// while it sleeps, looks at the count before and after, handing on a wake it
// may have taken as sleep does, and gives the interrupted wait its word back.
void SuspendableThread::sleepInsideHandler(const std::atomic<std::uint32_t> &word,
                                           std::uint32_t seen, const Deadline &deadline,
                                           bool nap) noexcept
{
    const std::atomic<std::uint32_t> *interrupted = waitWord_.load();
    waitWord_.store(&word);
    stopUntil([&] { return state_.stayWaiting(); });
    const std::uint32_t bit = threadBit_.load(std::memory_order_relaxed);
    if (nap)
        futexNap(word, seen, deadline, bit);
    else
        futexWait(word, seen, deadline, bit);
    if (!state_.stayWaiting()) {
        if (!nap && word.load() != seen)
            futexWake(word, 1);
        stopUntil([&] { return state_.stayWaiting(); });
    }
    waitWord_.store(interrupted);
}

Stop SuspendableThread::bringToStop(Word before) noexcept
{
    // A thread running its own code needs the signal. Only the suspension
    // that raised the count from zero sends it; a later one waits for the
    // same stop.
    const bool running = (before & (SuspendState::kStopsByItself | SuspendState::kParked)) == 0;
    // model(suspension): bringToStop.sendSuspendSignal
    if (running && countOf(before) == 0 && !sendSuspendSignal(thread_))
        return Stop::refused;

    // model(suspension): bringToStop.stopped
    const auto stopped = [&] {
        const Word now = state_.load();
        return countOf(now) == 0 ||
               (now & (SuspendState::kParked | SuspendState::kOutsideRoutine)) != 0;
    };
    const Deadline giveUp = Deadline::after(kPromptStopMs);
    Deadline accountCheck = Deadline::after(kAccountCheckMs);
    WaitingTarget waiting(thread_, tid());
    bool signalled = running;
    while (!stopped()) {
        if (giveUp.passed())
            return Stop::pending;
        const Word now = state_.load();
        if ((now & SuspendState::kWaiting) != 0) {
            // model(suspension): bringToStop.futexWakeThread
            // model(section): bringToStop.futexWakeThread
            futexWakeThread(*waitWord_.load(), threadBit_.load());
            if (!signalled && waiting.unstoppedByAWake()) {
                const ZonedLock lock(countLock_);
                // model(suspension): bringToStop.heldOutsideItsWait
                if (countOf(state_.load()) > 0 && waiting.heldOutsideItsWait()) {
                    // Where the signal cannot be sent, the thread stops once
                    // whatever holds it lets it back into its wait.
                    if (!sendSuspendSignal(thread_))
                        return Stop::pending;
                    signalled = true;
                    accountCheck = Deadline::after(kAccountCheckMs);
                }
            }
        }
        if (accountCheck.passed() && (signalled || (now & SuspendState::kWaiting) == 0)) {
            // model(suspension): bringToStop.signalBlocked
            const ThreadAccount account = threadAccount(tid());
            // A deferred stop waits for its zone to close, which a zone
            // asleep in the kernel, waiting for a lock that a stopped thread
            // holds say, may not do for long. Elsewhere, a signal that the
            // thread blocks waits until it unblocks it.
            if ((now & SuspendState::kStopDeferred) != 0 ? account.asleep
                                                         : account.suspendSignalHeldBack)
                return Stop::pending;
            accountCheck = Deadline::after(kAccountCheckMs);
        }
        stateChanged_.waitUntil(stopped, Deadline::after(kRewakeMs));
    }
    return Stop::stopped;
}

// Under the count lock, with the count above zero.
void SuspendableThread::lowerCount() noexcept
{
    // model(suspension): lowerCount.lower, model(section): lowerCount.lower
    const Word before = state_.lower();
    if (countOf(before) == 1) {
        if ((before & SuspendState::kParked) != 0)
            futexWake(state_.futexWord(), 1);  // model(suspension): lowerCount.futexWake
        // A suspender may still be waiting for a stop that is now off.
        stateChanged_.wakeAll();
    }
}

Suspension SuspendableThread::suspend(CountReport report) noexcept
{
    Word before = 0;
    {
        const ZonedLock lock(countLock_);
        // model(suspension): raise, model(section): raise
        if (!state_.raise(before)) {
            // model(suspension): raise.refused
            report({kRefusedCount, tid(), false, false});
            return {kRefusedCount, Stop::refused};
        }
    }
    const DWORD previous = countOf(before);
    const bool itself = tlsSelf.thread == this;
    const Stop stop = itself ? Stop::stopped : bringToStop(before);

    Suspension result{previous, stop};
    {
        const ZonedLock lock(countLock_);
        if (stop == Stop::refused) {
            // A resume may already have taken the raise back.
            if (countOf(state_.load()) > 0)
                lowerCount();
            result.previous = kRefusedCount;
            report({kRefusedCount, tid(), false, false});
            return result;
        }
        // A thread that suspends itself stands from here on: it reports
        // before it parks, and writes nothing more until it is resumed.
        const Word now = state_.load();
        const bool stands = itself || stop == Stop::pending ||
                            (now & (SuspendState::kParked | SuspendState::kOutsideRoutine)) != 0;
        const bool begins = !suspendedSliceOpen_ && countOf(now) > 0 && stands;
        suspendedSliceOpen_ = suspendedSliceOpen_ || begins;
        report({previous, tid(), begins, false});
    }
    if (itself)
        stopUntil([&] { return countOf(state_.load()) == 0; });
    return result;
}

DWORD SuspendableThread::resume(CountReport report) noexcept
{
    const ZonedLock lock(countLock_);
    const DWORD previous = countOf(state_.load());
    const bool ends = previous == 1 && suspendedSliceOpen_;
    report({previous, tid(), false, ends});
    if (ends)
        suspendedSliceOpen_ = false;
    if (previous > 0)
        lowerCount();
    return previous;
}

bool SuspendableThread::waitForEnd(const Deadline &deadline)
{
    return stateChanged_.waitUntil([&] { return (state_.load() & SuspendState::kEnded) != 0; },
                                   deadline);
}

void suspendableWait(const std::atomic<std::uint32_t> &word, std::uint32_t seen,
                     const Deadline &deadline)
{
    if (SuspendableThread *self = tlsSelf.thread)
        self->sleep(word, seen, deadline, false);
    else
        futexWait(word, seen, deadline);  // not started by the layer, so nobody can suspend it
}

void suspendableNap(const std::atomic<std::uint32_t> &word, std::uint32_t seen,
                    const Deadline &deadline)
{
    if (SuspendableThread *self = tlsSelf.thread)
        self->sleep(word, seen, deadline, true);
    else
        futexNap(word, seen, deadline);
}

// model(suspension): DeferSuspension.open
DeferSuspension::DeferSuspension() noexcept
{
    ++tlsSelf.deferDepth;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// model(suspension): DeferSuspension.close
DeferSuspension::~DeferSuspension()
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ThreadSelf &self = tlsSelf;
    SuspendableThread *thread = self.thread;
    if (--self.deferDepth != 0 || thread == nullptr ||
        (thread->state() & SuspendState::kStopDeferred) == 0)
        return;
    // The handler left every signal blocked, where the kernel let it (a
    // sanitizer's runtime may run the handler on a copy of its context);
    // either way none gets in until the thread has parked and been resumed.
    sigset_t current;
    blockEverySignal(current);
    // model(suspension): DeferSuspension.clearDeferredStop
    while (!thread->state_.clearDeferredStop())
        thread->parkWithSignalsBlocked();
    const sigset_t restored = self.maskSaved ? self.savedMask : current;
    self.maskSaved = false;
    restoreSignalMask(restored);
}

}  // namespace win32_posix

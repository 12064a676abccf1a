// Suspension, the stopped thread's side: where and how a thread of the
// layer's brings itself to a stop. The suspender's side, which raises the
// count and sees to it that the thread gets to one of these places, is
// suspender.cpp.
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
// program's other signals reach it as usual. Parking is a futex wait on the
// state word; ResumeThread wakes it when it brings the count to zero.
//
// The stop points
// ---------------
//  - Running its own code: the suspend signal's handler (suspend_signal.h),
//    which runs with every signal blocked, parks the thread there.
//  - Inside one of the layer's own waits (a section it cannot have yet, a
//    section's nap, Sleep, WaitForSingleObject, or a suspender waiting for
//    its own target): the thread is marked Waiting and publishes the word it
//    sleeps on, and looks at its count before it goes on. A suspender wakes
//    it through its own wake bit (futexWakeThread); the thread sees its
//    count above zero, blocks every signal, and parks. No signal is sent.
//  - Running a handler of the program's that a signal started inside one of
//    those waits: the thread is still marked Waiting, but the handler runs
//    the program's code, which sees no wake; its suspender sends the signal
//    after all (suspender.cpp), and the handler parks it on top of the
//    program's. A wait of the handler's own is a stop point like the one it
//    interrupted (note 3).
//  - Not yet started, or created suspended: the thread starts with every
//    signal blocked, and parks before its routine while its count is above
//    zero; only then does it take its creator's mask.
//  - Past its exit work: it blocks every signal, then parks while its count
//    is above zero before it marks itself ended.
//  - Inside a deferral zone (DeferSuspension, which says why there are
//    zones): the handler notes the stop, and makes the mask that the kernel
//    restores as the handler returns every signal; the thread parks as it
//    closes the zone and gets its mask back once resumed.
//
// The steps that win32/model/suspension.pml and section.pml model carry
// their tags, as scripts/check-models tells.
//
// Notes
// -----
// 1. The handler's load of the state word must see the count that the
//    suspender raised before it sent the signal, and no atomic orders a
//    signal's delivery after the sender's writes: the kernel does. It queues
//    a signal under the target's sighand->siglock and takes it off the
//    queue, before the handler runs, under the same lock (kernel/signal.c:
//    send_signal_locked, and dequeue_signal from get_signal), and a lock's
//    release orders what came before it for whoever takes the lock next
//    (Documentation/memory-barriers.txt, "Lock acquisition functions").
// 2. A thread suspended while it slept in a wait may have been woken by the
//    only wake-up of a section's release, which wakes one waiter: the thread
//    hands it on before it parks, so that the others do not sleep on in
//    front of a free section; at worst another sleeper looks once for
//    nothing. A word that still holds what the thread slept on owes nobody
//    a wake: a section's word that is still marked is woken by its next
//    release, whoever marked it, and handing on there would only send a
//    sleeper round its loop while a suspender may be coming for it too. A
//    napper was never woken by a release, so it has nothing to hand on.
//    That the thread's load sees the word a release freed, when that
//    release's wake is what ended the sleep, rests on the kernel, since no
//    atomic ties the two together: futex_wake makes a full memory barrier
//    after the waker's stores and before it takes a sleeper off the queue
//    (the notes on ordering in kernel/futex/waitwake.c), and a wake that
//    wakes a thread orders the waker's earlier stores before the woken
//    thread's later loads (Documentation/memory-barriers.txt, "Sleep and
//    wake-up functions"). A thread woken otherwise, by its suspender or a
//    signal, may see the word as it slept on it, and then took no release's
//    wake.
// 3. A handler of the program's that interrupted one of the thread's waits
//    and waits in turn stays marked Waiting throughout, so its wait is a
//    stop point like the one it interrupted: it publishes its own word while
//    it sleeps, looks at the count before and after, hands on a wake it may
//    have taken (note 2), and gives the interrupted wait its word back. A
//    thread stopped by the signal inside a wait may likewise keep a
//    section's release wake that it took: the section's other waiters sleep
//    on until it is resumed or the section is released again.
#include "suspension.h"
#include "seam.h"
#include "suspend_signal.h"

#include <cerrno>

namespace win32_posix {

constinit thread_local ThreadSelf tlsSelf{};

namespace {

using Word = SuspendState::Word;

constexpr Word countOf(Word state)
{
    return SuspendState::countOf(state);
}

void handleSuspendSignal(int, siginfo_t *, void *context) noexcept
{
    const int savedErrno = errno;
    ThreadSelf &self = tlsSelf;
    if (self.thread != nullptr)
        self.thread->onSuspendSignal(self, context);
    errno = savedErrno;
}

}  // namespace

bool setUpSuspension() noexcept
{
    return installSuspendSignal(&handleSuspendSignal);
}

// The layer's event count is compiled here, beside the suspendable wait that
// its sleep inlines, and nowhere else.
template class BasicEventCount<WaitPlatform>;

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
void SuspendableThread::onSuspendSignal(ThreadSelf &self, void *handlerContext) noexcept
{
    const Word state = state_.load();  // sees the raised count (note 1)
    // Waiting is not among these: a thread marked Waiting that gets the
    // signal is running a handler of the program's on top of its wait, or
    // is a step away from its sleep, and parks here like any other.
    constexpr Word kNothingToDo =
        SuspendState::kOutsideRoutine | SuspendState::kStopDeferred | SuspendState::kParked;
    if ((state & kNothingToDo) != 0 || countOf(state) == 0)
        return;  // it stops by itself, is stopped, or was resumed first
    if (self.deferDepth == 0) {
        parkWithSignalsBlocked();  // the handler runs with every signal blocked
        return;
    }
    // model(suspension): onSuspendSignal.noteDeferredStop
    if (state_.noteDeferredStop()) {
        blockEverySignalAfterHandler(handlerContext, self.savedMask);
        self.maskSaved = true;
        stateChanged_.wakeAll();
    }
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

void SuspendableThread::stopIfSuspended() noexcept
{
    stopUntil([&] { return countOf(state_.load()) == 0; });
}

// The futex sleep itself. The thread's own bit, which it stored itself as it
// started: its own read of it needs no order.
void SuspendableThread::sleepOnWord(const std::atomic<std::uint32_t> &word, std::uint32_t seen,
                                    const Deadline &deadline, SleepKind kind) noexcept
{
    const std::uint32_t bit = threadBit_.load(std::memory_order_relaxed);
    if (kind == SleepKind::nap)
        futexNap(word, seen, deadline, bit);  // model(section): sleep.futexNap
    else
        // model(suspension): sleep.futexWait, model(section): sleep.futexWait
        futexWait(word, seen, deadline, bit);
}

void SuspendableThread::sleep(const std::atomic<std::uint32_t> &word, std::uint32_t seen,
                              const Deadline &deadline, SleepKind kind) noexcept
{
    if ((state_.load() & SuspendState::kWaiting) != 0) {
        sleepInsideHandler(word, seen, deadline, kind);
        return;
    }
    // Published before the thread marks itself waiting, so that a suspender
    // that sees it waiting knows where to wake it.
    waitWord_.store(&word);
    // model(suspension): sleep.enterWait, model(section): sleep.enterWait
    stopUntil([&] { return state_.enterWait(kind == SleepKind::nap); });
    sleepOnWord(word, seen, deadline, kind);
    WIN32_POSIX_SEAM(sleepReturned);
    // model(suspension): sleep.leaveWait, model(section): sleep.leaveWait
    if (state_.leaveWait())
        return;
    // Suspended meanwhile: hands on the wake it may hold (note 2).
    // model(section): sleep.handOnCheck
    if (kind == SleepKind::wait && word.load() != seen)
        futexWake(word, 1);                         // model(section): sleep.handOn
    stopUntil([&] { return state_.leaveWait(); });  // model(section): sleep.park
}

// A wait of a handler of the program's that interrupted one of the thread's
// waits (note 3).
void SuspendableThread::sleepInsideHandler(const std::atomic<std::uint32_t> &word,
                                           std::uint32_t seen, const Deadline &deadline,
                                           SleepKind kind) noexcept
{
    const std::atomic<std::uint32_t> *interrupted = waitWord_.load();
    waitWord_.store(&word);
    stopUntil([&] { return state_.stayWaiting(); });
    sleepOnWord(word, seen, deadline, kind);
    if (!state_.stayWaiting()) {
        if (kind == SleepKind::wait && word.load() != seen)
            futexWake(word, 1);
        stopUntil([&] { return state_.stayWaiting(); });
    }
    waitWord_.store(interrupted);
}

void SuspendableThread::wakeOutOfItsWait() noexcept
{
    futexWakeThread(*waitWord_.load(), threadBit_.load());
}

bool SuspendableThread::isCallingThread() const noexcept
{
    return tlsSelf.thread == this;
}

void suspendableWait(const std::atomic<std::uint32_t> &word, std::uint32_t seen,
                     const Deadline &deadline)
{
    if (SuspendableThread *self = tlsSelf.thread)
        self->sleep(word, seen, deadline, SleepKind::wait);
    else
        futexWait(word, seen, deadline);  // not started by the layer, so nobody can suspend it
}

void suspendableNap(const std::atomic<std::uint32_t> &word, std::uint32_t seen,
                    const Deadline &deadline)
{
    if (SuspendableThread *self = tlsSelf.thread)
        self->sleep(word, seen, deadline, SleepKind::nap);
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
    if (--self.deferDepth == 0 && thread != nullptr &&
        (thread->state() & SuspendState::kStopDeferred) != 0)
        thread->stopAsItsZoneCloses(self);
}

void SuspendableThread::stopAsItsZoneCloses(ThreadSelf &self) noexcept
{
    // The handler left every signal blocked, where the kernel let it (a
    // sanitizer's runtime may run the handler on a copy of its context);
    // either way none gets in until the thread has parked and been resumed.
    sigset_t current;
    blockEverySignal(current);
    // model(suspension): DeferSuspension.clearDeferredStop
    while (!state_.clearDeferredStop())
        parkWithSignalsBlocked();
    const sigset_t restored = self.maskSaved ? self.savedMask : current;
    self.maskSaved = false;
    restoreSignalMask(restored);
}

}  // namespace win32_posix

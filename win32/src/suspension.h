// Suspension, the stopped thread's side: a thread's state word, and the stop
// points where the thread brings itself to a stop (its layer waits, the
// suspend signal's handler, its start and end, and the close of a deferral
// zone). How and why is set out at the top of suspension.cpp.
//
// This unit stands on the futex leaf, the state word (suspend_state.h) and
// the suspend signal (suspend_signal.h). The suspender's side (suspender.h)
// stands on it, and the thread calls and the critical sections on both; it
// knows nothing of either, nor of the trace.
#pragma once

#include "event_count.h"
#include "futex.h"
#include "platform.h"
#include "suspend_state.h"

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

namespace win32_posix {

// The layer's platform for what waits (platform.h): its atomics, the
// suspendable waits below, and the futex's wakes.
struct WaitPlatform : AtomicPlatform {
    using Deadline = win32_posix::Deadline;
    static void wait(const std::atomic<std::uint32_t> &word, std::uint32_t seen,
                     const Deadline &deadline);
    static void nap(const std::atomic<std::uint32_t> &word, std::uint32_t seen,
                    const Deadline &deadline);
    static int wake(const std::atomic<std::uint32_t> &word, int count) noexcept
    {
        return futexWake(word, count);
    }
    static void wakeThread(const std::atomic<std::uint32_t> &word, std::uint32_t threadBit) noexcept
    {
        futexWakeThread(word, threadBit);
    }
};

using EventCount = BasicEventCount<WaitPlatform>;
static_assert(sizeof(EventCount) == 8);
extern template class BasicEventCount<WaitPlatform>;

// How a layer wait sleeps on its word (futex.h): a wait until somebody wakes
// it, or a nap until its deadline that no futexWake ends.
enum class SleepKind { wait, nap };

struct ThreadSelf;

// One thread's suspension state and its stop points. Created by CreateThread
// before the thread exists; the thread binds itself to it with enterRoutine
// and leaves it with finish. The stop points run on the thread itself; the
// rest is what its suspenders read and change from other threads.
class SuspendableThread {
public:
    // startSuspended: the thread does not begin until resumed (count 1).
    explicit SuspendableThread(bool startSuspended) noexcept : state_(startSuspended) {}

    // On the new thread, first thing, which starts with every signal
    // blocked: binds the thread to this record, stays parked while its count
    // is above zero, then takes routineMask (its creator's mask) for its
    // routine. Until then it can run no handler.
    void enterRoutine(const sigset_t &routineMask) noexcept;
    // On the thread, after all of its exit work: blocks every signal, stays
    // parked while its count is above zero, then marks it ended and wakes
    // whoever waits for that. Nothing may use the record on this thread's
    // behalf afterwards.
    void finish() noexcept;
    // A layer wait on word (see suspendableWait).
    void sleep(const std::atomic<std::uint32_t> &word, std::uint32_t seen, const Deadline &deadline,
               SleepKind kind) noexcept;
    // On a thread that has just suspended itself: parks while its count is
    // above zero, so that its suspender may record the suspension first.
    void stopIfSuspended() noexcept;
    // As the thread closes its outermost deferral zone with a stop noted
    // there: parks until resumed, then gives the thread its mask back.
    void stopAsItsZoneCloses(ThreadSelf &self) noexcept;
    // The suspend signal's handler, on the thread, with every signal blocked.
    void onSuspendSignal(ThreadSelf &self, void *handlerContext) noexcept;

    // For its suspenders. The state word also parks the thread: a resume
    // that brings the count to zero wakes it there.
    SuspendState &stateWord() noexcept { return state_; }
    SuspendState::Word state() const noexcept { return state_.load(); }
    // Parked, stop deferred, count back at zero, ended: whoever waits for
    // one of those waits here.
    EventCount &stateChanged() noexcept { return stateChanged_; }
    // Wakes the thread, marked Waiting, out of the sleep of its layer wait,
    // so that it looks at its count.
    void wakeOutOfItsWait() noexcept;
    // Whether this is the calling thread's own record.
    bool isCallingThread() const noexcept;
    // The kernel's id of the thread, 0 until it has started.
    pid_t tid() const noexcept { return tid_.load(); }
    pthread_t pthread() const noexcept { return thread_; }
    pthread_t *pthreadSlot() noexcept { return &thread_; }

private:
    void parkWithSignalsBlocked() noexcept;
    template <class Transition>
    void stopUntil(Transition transition) noexcept;
    void sleepOnWord(const std::atomic<std::uint32_t> &word, std::uint32_t seen,
                     const Deadline &deadline, SleepKind kind) noexcept;
    void sleepInsideHandler(const std::atomic<std::uint32_t> &word, std::uint32_t seen,
                            const Deadline &deadline, SleepKind kind) noexcept;

    SuspendState state_;
    EventCount stateChanged_;
    std::atomic<const std::atomic<std::uint32_t> *> waitWord_{nullptr};  // the word of its wait
    std::atomic<std::uint32_t> threadBit_{0};  // its futexThreadBit, once started
    pthread_t thread_{};  // written by pthread_create before any suspend can see it
    std::atomic<pid_t> tid_{0};
};

// Every sleep of the layer: futexWait as a suspension point. The thread marks
// itself waiting before it sleeps (stopping first if it is already
// suspended), and stops before it returns if it was suspended meanwhile; a
// suspender wakes it for that through its thread bit. A thread that stops
// there may have been woken as the only one (a section's release wakes one
// waiter), so it first wakes another sleeper of the word to look in its
// place.
void suspendableWait(const std::atomic<std::uint32_t> &word, std::uint32_t seen,
                     const Deadline &deadline);

// futexNap as a suspension point, like suspendableWait. A napper takes no
// release's wake, so it has none to hand on when it stops.
void suspendableNap(const std::atomic<std::uint32_t> &word, std::uint32_t seen,
                    const Deadline &deadline);

inline void WaitPlatform::wait(const std::atomic<std::uint32_t> &word, std::uint32_t seen,
                               const Deadline &deadline)
{
    suspendableWait(word, seen, deadline);
}

inline void WaitPlatform::nap(const std::atomic<std::uint32_t> &word, std::uint32_t seen,
                              const Deadline &deadline)
{
    suspendableNap(word, seen, deadline);
}

// While a zone is open on a thread, a suspend signal only takes note, and
// leaves the thread with every signal blocked; the thread stops as it closes
// the outermost zone, and gets its own mask back once resumed. Zones cover
// the few places where the layer holds a lock of its own or calls into the C
// library where it takes one of the library's (the allocator, pthread_create
// and the thread attributes), so a suspended thread never holds what a
// suspender or resumer needs: without them a suspender could stop a thread
// that holds the handle table's lock and then wait for ever in its own
// ResumeThread, or stop a creator inside malloc and then wait for ever in
// its own CreateThread.
class DeferSuspension {
public:
    DeferSuspension() noexcept;
    ~DeferSuspension();
    DeferSuspension(const DeferSuspension &) = delete;
    DeferSuspension &operator=(const DeferSuspension &) = delete;
};

// Holds one of the layer's own locks inside a deferral zone, so that nobody
// is suspended while holding it, and so stops nobody who needs it.
class SCOPED_CAPABILITY ZonedLock {
public:
    explicit ZonedLock(FutexLock &lock) noexcept ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
    ~ZonedLock() RELEASE() { lock_.unlock(); }
    ZonedLock(const ZonedLock &) = delete;
    ZonedLock &operator=(const ZonedLock &) = delete;

private:
    DeferSuspension zone_;  // opened first, closed last
    FutexLock &lock_;
};

// Per-thread state that the suspend signal's handler reads. It is constinit
// and trivially destructible, so reading it from a handler never runs an
// initialiser.
struct ThreadSelf {
    SuspendableThread *thread;  // null on threads the layer did not start
    int deferDepth;             // open DeferSuspension zones
    bool maskSaved;             // a deferred stop left savedMask to restore
    sigset_t savedMask;         // the mask the zone's code ran with
};
extern constinit thread_local ThreadSelf tlsSelf;

// Installs the suspend signal's handler; true if it is in place. Called
// before the first thread is created, once.
bool setUpSuspension() noexcept;

}  // namespace win32_posix

// Suspension: what SuspendThread and ResumeThread need from a thread, and the
// waits during which a thread can be stopped without a signal. The design and
// the known limits are set out at the top of suspension.cpp.
//
// This unit stands on the futex leaf, the state word (suspend_state.h) and
// the suspend signal (suspend_signal.h). The thread calls (handles,
// CreateThread and the rest) and the critical sections stand on it; it knows
// nothing of either, nor of the trace.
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

// What SuspendThread and ResumeThread return when they refuse.
constexpr DWORD kRefusedCount = static_cast<DWORD>(-1);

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

// How a SuspendThread call ended.
enum class Stop {
    stopped,  // the thread runs none of the program's code until resumed
    pending,  // the count is raised; the thread stops as soon as it can
    refused,  // nothing changed
};

struct Suspension {
    DWORD previous;  // the count before, or kRefusedCount
    Stop stop;
};

// One SuspendThread or ResumeThread call, as its caller writes it down. The
// report is made under the target's count lock, so the reports of one
// target come in the order of its count's changes, and at the moment that
// the Suspended slice of the trace must begin or end: a suspension reports
// once the thread has stopped, a resumption before the thread can go on.
struct CountChange {
    DWORD previous;        // the count before, or kRefusedCount
    pid_t tid;             // the target's kernel id; 0 before it has started
    bool beginsSuspended;  // the target stands from now on
    bool endsSuspended;    // the target may go on from now on
};

// A callable that takes a CountChange, by reference, without allocating.
class CountReport {
public:
    template <class Report>
    CountReport(Report &report) noexcept  // NOLINT(google-explicit-constructor): a reference type
        : context_(&report), call_([](void *context, const CountChange &change) noexcept {
              (*static_cast<Report *>(context))(change);
          })
    {
    }
    void operator()(const CountChange &change) const noexcept { call_(context_, change); }

private:
    void *context_;
    void (*call_)(void *, const CountChange &) noexcept;
};

// One thread's suspension: its state word and what suspenders and the thread
// need around it. Created by CreateThread before the thread exists; the
// thread binds itself to it with enterRoutine and leaves it with finish.
class SuspendableThread {
public:
    // startSuspended: the thread does not begin until resumed (count 1).
    explicit SuspendableThread(bool startSuspended) noexcept;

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

    // SuspendThread. Returns once the thread has stopped, or, where it
    // cannot stop promptly, with the count raised and the stop pending.
    // report hears of the call once, under the count lock: for the calling
    // thread itself, before it parks.
    Suspension suspend(CountReport report) noexcept;
    // ResumeThread: the previous count; at zero the thread goes on. report
    // hears of the call before the thread can.
    DWORD resume(CountReport report) noexcept;
    // Whether the thread ended before the deadline.
    bool waitForEnd(const Deadline &deadline);

    SuspendState::Word state() const noexcept { return state_.load(); }
    // The kernel's id of the thread, 0 until it has started.
    pid_t tid() const noexcept { return tid_.load(); }
    pthread_t *pthreadSlot() noexcept { return &thread_; }

private:
    friend void suspendableWait(const std::atomic<std::uint32_t> &word, std::uint32_t seen,
                                const Deadline &deadline);
    friend void suspendableNap(const std::atomic<std::uint32_t> &word, std::uint32_t seen,
                               const Deadline &deadline);
    friend class DeferSuspension;
    friend bool setUpSuspension() noexcept;

    static void onSuspendSignal(int, siginfo_t *, void *context) noexcept;
    void sleep(const std::atomic<std::uint32_t> &word, std::uint32_t seen, const Deadline &deadline,
               bool nap) noexcept;
    void sleepInsideHandler(const std::atomic<std::uint32_t> &word, std::uint32_t seen,
                            const Deadline &deadline, bool nap) noexcept;
    template <class Transition>
    void stopUntil(Transition transition) noexcept;
    void parkWithSignalsBlocked() noexcept;
    Stop bringToStop(SuspendState::Word before) noexcept;
    void lowerCount() noexcept;

    SuspendState state_;       // also the futex a parked thread sleeps on
    EventCount stateChanged_;  // parked, stop deferred, count back at zero, ended
    FutexLock countLock_;      // held by suspenders and resumers around the count
    bool suspendedSliceOpen_ GUARDED_BY(countLock_);  // the trace shows it Suspended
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
// suspender or resumer needs.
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

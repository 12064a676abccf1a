// Suspension: what SuspendThread and ResumeThread need from a thread, and the
// waits during which a thread can be stopped without a signal. The design,
// the state word bit by bit and the known limits are set out at the top of
// suspension.cpp.
//
// This unit stands on the futex leaf alone. The thread calls (handles,
// CreateThread and the rest) and the critical sections stand on it; it knows
// nothing of either.
#pragma once

#include "futex.h"

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

namespace win32_posix {

// What SuspendThread and ResumeThread return when they refuse.
constexpr DWORD kRefusedCount = static_cast<DWORD>(-1);

// Threads wait here until a condition on some atomic state holds; whoever
// changes that state calls wakeAll. The futex word is a sequence
// number that every wake advances, so a waiter that tested the condition
// just before the change does not go to sleep on it. Wake-ups may be
// spurious, which waitUntil absorbs by testing again. Only atomics and the
// futex system call are used, so a signal handler may wake.
class EventCount {
public:
    // Returns true once ready() does, false if the deadline passes first.
    // The sleep is a suspension point (see suspendableWait). ready() may
    // claim what it tests for: it is called again only after it has returned
    // false.
    template <class Ready>
    bool waitUntil(Ready ready, const Deadline &deadline)
    {
        if (ready())
            return true;
        sleepers_.fetch_add(1);
        bool done;
        for (;;) {
            const std::uint32_t seen = sequence_.load();
            if ((done = ready()) || deadline.passed())
                break;
            sleep(seen, deadline);
        }
        sleepers_.fetch_sub(1);
        return done;
    }

    void wakeAll() noexcept;

private:
    void sleep(std::uint32_t seen, const Deadline &deadline);

    std::atomic<std::uint32_t> sequence_{0};
    std::atomic<int> sleepers_{0};
};

// One thread's suspension: its suspend count and where it is, in one word.
// Created by CreateThread before the thread exists; the thread binds itself
// to it with enterRoutine and leaves it with finish.
class SuspendableThread {
public:
    // The state word. The count and the flags share it, so that the atomic
    // step that raises the count also tells the suspender where the thread
    // is; suspension.cpp says what each flag means to whom.
    static constexpr std::uint32_t kCountMask = 0xFF;
    static constexpr std::uint32_t kWaiting = 1u << 8;         // in a layer wait
    static constexpr std::uint32_t kOutsideRoutine = 1u << 9;  // starting up, or past its exit work
    static constexpr std::uint32_t kStopDeferred = 1u << 10;   // stops as its zone closes
    static constexpr std::uint32_t kParked = 1u << 11;         // stopped until the count is zero
    static constexpr std::uint32_t kEnded = 1u << 12;
    static constexpr std::uint32_t kNapping = 1u << 13;  // the layer wait is a nap
    // A thread with any of these set checks its count before it goes on, so
    // it needs no signal to stop.
    static constexpr std::uint32_t kStopsByItself = kWaiting | kOutsideRoutine | kStopDeferred;

    // startSuspended: the thread does not begin until resumed (count 1).
    explicit SuspendableThread(bool startSuspended) noexcept;

    // On the new thread, first thing: binds the thread to this record, stays
    // parked while its count is above zero, then lets suspend signals in.
    void enterRoutine() noexcept;
    // On the thread, after all of its exit work: stays parked while its count
    // is above zero, then marks it ended and wakes whoever waits for that.
    // Nothing may use the record on this thread's behalf afterwards.
    void finish() noexcept;

    // SuspendThread: the previous count, or kRefusedCount (ended, at the
    // maximum, or the signal cannot be sent). Returns once the thread has
    // stopped, or will stop by itself without running its own code; where
    // it cannot stop promptly, returns with the count raised and the stop
    // pending. handle names the thread in the trace.
    DWORD suspend(HANDLE handle) noexcept;
    // ResumeThread: the previous count; at zero the thread goes on. Its
    // trace event comes before the thread can run again.
    DWORD resume(HANDLE handle) noexcept;
    // Whether the thread ended before the deadline.
    bool waitForEnd(const Deadline &deadline);

    std::uint32_t state() const noexcept { return state_.load(); }
    // The kernel's id of the thread, 0 until it has started.
    pid_t tid() const noexcept { return tid_.load(); }
    pthread_t *pthreadSlot() noexcept { return &thread_; }

private:
    friend struct SuspensionInternals;

    std::atomic<std::uint32_t> state_;  // also the futex a parked thread sleeps on
    EventCount stateChanged_;           // parked, stop deferred, count back at zero, ended
    pthread_t thread_{};                // written by pthread_create before any suspend can see it
    std::atomic<pid_t> tid_{0};
};

// A SuspendThread or ResumeThread event for the trace: the handle and the
// previous count, or -1 where the call was refused.
void traceCountChange(const char *call, HANDLE handle, DWORD previous) noexcept;

// Every sleep of the layer: futexWait as a suspension point. The thread marks
// itself waiting before it sleeps (stopping first if it is already
// suspended), and stops before it returns if it was suspended meanwhile. A
// thread that stops there may have been woken as the only one (a section's
// release wakes one waiter), so it first wakes another sleeper of the word to
// look in its place.
void suspendableWait(const std::atomic<std::uint32_t> &word, std::uint32_t seen,
                     const Deadline &deadline);

// futexNap as a suspension point, like suspendableWait. A napper takes no
// wake, so it has none to hand on when it stops.
void suspendableNap(const std::atomic<std::uint32_t> &word, std::uint32_t seen,
                    const Deadline &deadline);

// While a zone is open on a thread, a suspend signal only takes note; the
// thread stops as it closes the outermost zone. Zones cover the few places
// where the layer holds a lock or is inside pthread_create, so a suspended
// thread never holds what a suspender or resumer needs.
class DeferSuspension {
public:
    DeferSuspension() noexcept;
    ~DeferSuspension();
    DeferSuspension(const DeferSuspension &) = delete;
    DeferSuspension &operator=(const DeferSuspension &) = delete;
};

// Per-thread state that the suspend signal's handler reads. It is constinit
// and trivially destructible, so reading it from a handler never runs an
// initialiser.
struct ThreadSelf {
    SuspendableThread *thread;  // null on threads the layer did not start
    int deferDepth;             // open DeferSuspension zones
};
extern constinit thread_local ThreadSelf tlsSelf;

// A value unique to the calling thread among living threads, for critical
// sections to name their owner. It is the address of a thread-local, so it
// costs no call.
inline const void *currentThreadIdentity() noexcept
{
    return &tlsSelf;
}

// Installs the suspend signal's handler; true if it is in place. Called
// before the first thread is created, once.
bool installSuspendSignal() noexcept;

// The real-time signal that the layer owns.
int suspendSignal() noexcept;

}  // namespace win32_posix

// Internals shared by the layer's sources.
//
// Blocking: every wait of the layer sleeps on a futex through
// suspendableWait, and is a suspension point. A thread marks itself "waiting" before it sleeps
// and checks its suspend count before it goes on, so SuspendThread needs no
// signal to stop a thread that is inside one of the layer's waits; it only
// signals threads that are running their own code. That matters beyond
// speed: ThreadSanitizer holds back a signal aimed at a thread blocked in a
// raw futex, so such a thread must never need one.
#pragma once

#include <windows.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace win32_posix {

// A point on the monotonic clock, or never. Win32 time-outs are relative
// milliseconds; turning them into one fixed deadline keeps a wait that is
// interrupted (by a suspension, say) from waiting longer or shorter in total.
class Deadline {
public:
    static Deadline after(DWORD milliseconds);
    static Deadline never() { return Deadline(); }

    bool isNever() const { return never_; }
    bool passed() const;
    timespec monotonicTime() const;

private:
    Deadline() = default;
    bool never_ = true;
    std::chrono::steady_clock::time_point at_{};
};

// Sleeps while word still holds seen, until a wake, the deadline or a signal.
void futexWait(const std::atomic<std::uint32_t> &word, std::uint32_t seen, const Deadline &deadline);
void futexWake(const std::atomic<std::uint32_t> &word, int count);

// Every sleep of the layer: futexWait as a suspension point. The thread marks
// itself waiting before it sleeps (stopping first if it is already
// suspended), and stops before it returns if it was suspended meanwhile. A
// thread that stops there may have been woken as the only one (a section's
// release wakes one waiter), so it first wakes another sleeper of the word to
// look in its place.
void suspendableWait(const std::atomic<std::uint32_t> &word, std::uint32_t seen, const Deadline &deadline);

// Threads wait here until a condition on some atomic state holds; whoever
// changes that state calls wakeOne or wakeAll. The futex word is a sequence
// number that every wake advances, so a waiter that tested the condition
// just before the change does not go to sleep on it. Wake-ups may be
// spurious, which waitUntil absorbs by testing again. Only atomics and the
// futex system call are used, so a signal handler may wake.
class EventCount {
public:
    // Returns true once ready() does, false if the deadline passes first.
    // ready() may claim what it tests for (a lock, say): it is called again
    // only after it has returned false.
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

    void wakeOne() noexcept;
    void wakeAll() noexcept;
    int sleepers() const noexcept { return sleepers_.load(); }

private:
    void sleep(std::uint32_t seen, const Deadline &deadline);

    std::atomic<std::uint32_t> sequence_{0};
    std::atomic<int> sleepers_{0};
};

// What the layer knows about a thread that CreateThread started. It lives as
// long as its handle or the thread itself does, whichever is longer.
struct ThreadRecord {
    // The suspend count and the thread's condition share one word, so that a
    // suspender learns in the same atomic step that raises the count whether
    // the thread has already stopped, will stop by itself, or has ended.
    static constexpr std::uint32_t kCountMask = 0xFF;
    static constexpr std::uint32_t kWaiting = 1u << 8;  // in a layer wait; checks its count before going on
    static constexpr std::uint32_t kParked = 1u << 9;   // stopped until its count is back at zero
    static constexpr std::uint32_t kEnded = 1u << 10;

    ThreadRecord(LPTHREAD_START_ROUTINE routine_, LPVOID argument_) : routine(routine_), argument(argument_) {}

    LPTHREAD_START_ROUTINE routine;
    LPVOID argument;
    pthread_t thread{};
    std::uintptr_t handle = 0;
    ThreadRecord *nextInBucket = nullptr;

    std::atomic<std::uint32_t> state{0};  // also the futex a parked thread sleeps on
    std::atomic<int> references{2};       // the handle and the thread itself
    EventCount stateChanged;              // parked, count back at zero, ended
};

// Per-thread state that the suspend signal's handler reads. It is constinit
// and trivially destructible, so reading it from a handler never runs an
// initialiser.
struct ThreadSelf {
    ThreadRecord *record;  // null on threads the layer did not start
    int deferDepth;        // open DeferSuspension zones
    bool stopDeferred;     // a suspend signal arrived inside a zone
};
extern constinit thread_local ThreadSelf tlsSelf;

// While a zone is open on a thread, a suspend signal only takes note; the
// thread stops as it closes the outermost zone. Zones cover the few places
// where the layer holds a lock or is inside pthread_create, so a suspended
// thread can never hold what a resumer would need.
class DeferSuspension {
public:
    DeferSuspension() noexcept;
    ~DeferSuspension();
    DeferSuspension(const DeferSuspension &) = delete;
    DeferSuspension &operator=(const DeferSuspension &) = delete;
};

// For tests: whether the thread is inside one of the layer's waits (for a
// section, say), so that a test can hand-shake with a thread that has started
// waiting, and suspend it there without a signal.
bool threadIsWaiting(HANDLE thread);

}  // namespace win32_posix

// Internals shared by the layer's sources. Everything that blocks does so on a
// POSIX semaphore (sem_wait / sem_timedwait) or in nanosleep: those are the
// waits that a suspend signal interrupts at once, also under ThreadSanitizer,
// which holds back signals aimed at threads blocked in pthread_mutex_lock or in
// a raw futex. Mutexes are held only for a few instructions and only inside a
// DeferSuspension zone, so no thread is ever stopped while holding one.
#pragma once

#include <windows.h>

#include <pthread.h>
#include <semaphore.h>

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
    // Time left, clamped at zero; meaningless for never().
    timespec remaining() const;

private:
    Deadline() = default;
    bool never_ = true;
    std::chrono::steady_clock::time_point at_{};
};

// Threads wait here until a condition on some atomic state holds. It is a
// counting semaphore plus the number of threads inside waitUntil, so a wake-up
// is never lost: waiters register before they test the condition, and wakers
// change the state before they read the count (both sequentially consistent).
// Wake-ups may be spurious, which waitUntil absorbs by testing again. The wake
// calls use only sem_post, so a signal handler may call them.
class Waitable {
public:
    Waitable();
    ~Waitable();
    Waitable(const Waitable &) = delete;
    Waitable &operator=(const Waitable &) = delete;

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
        while (!(done = ready()) && !deadline.passed())
            block(deadline);
        sleepers_.fetch_sub(1);
        return done;
    }

    void wakeOne() noexcept;
    void wakeAll() noexcept;
    int sleepers() const noexcept { return sleepers_.load(); }

private:
    void block(const Deadline &deadline) noexcept;

    std::atomic<int> sleepers_{0};
    sem_t semaphore_;
};

// What the layer knows about a thread that CreateThread started. It lives as
// long as its handle or the thread itself does, whichever is longer.
struct ThreadRecord {
    // The suspend count, PARKED and ENDED share one word so that a suspender
    // can tell, in the same atomic step that raises the count, whether the
    // thread is already stopped for good or has already ended.
    static constexpr std::uint32_t kCountMask = 0xFF;
    static constexpr std::uint32_t kParked = 1u << 8;
    static constexpr std::uint32_t kEnded = 1u << 9;

    ThreadRecord(LPTHREAD_START_ROUTINE routine, LPVOID argument);
    ~ThreadRecord();

    LPTHREAD_START_ROUTINE routine;
    LPVOID argument;
    pthread_t thread{};
    std::uintptr_t handle = 0;
    ThreadRecord *nextInBucket = nullptr;

    std::atomic<std::uint32_t> state{0};
    std::atomic<int> references{2};  // the handle and the thread itself
    sem_t resumed;                   // a parked thread sleeps on it
    Waitable stateChanged;           // stops, count back at zero, the end
};

// Per-thread state that the suspend signal's handler reads. It is constinit
// and trivially destructible, so reading it from a handler never runs an
// initialiser.
struct ThreadSelf {
    ThreadRecord *record;        // null on threads the layer did not start
    int deferDepth;              // open DeferSuspension zones
    bool stopDeferred;           // a suspend signal arrived inside a zone
    Waitable *blockedOn;         // the Waitable this thread is sleeping on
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

// For tests: how many threads are inside the section's wait, so a test can
// hand-shake with a thread that has started waiting for it.
int sectionWaiters(const CRITICAL_SECTION *section);

}  // namespace win32_posix

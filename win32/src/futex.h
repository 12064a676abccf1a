// The layer's leaf: deadlines on the monotonic clock and the futex calls that
// every wait of the layer ends in. Nothing here knows about threads,
// suspension or handles; of the layer's headers it includes only windows.h,
// for DWORD and INFINITE, and the thread-safety marks of thread_safety.h.
//
// Win32 time-outs are relative milliseconds. Turning each into one fixed
// deadline keeps a wait that is woken early (spuriously, or to let its thread
// be suspended) from waiting longer or shorter in total. Linux futexes need no
// lock and give a true broadcast, so waking is safe from a signal handler.
//
// A word can have two kinds of sleeper. A waiter sleeps until somebody wakes
// it. A napper sleeps until its deadline whatever happens to the word: the
// kernel's wake bitsets keep every futexWake off it, so a wake meant for a
// waiter is never spent on a napper that nobody is counting on. Either kind
// may also carry a thread's own bit (futexThreadBit), through which
// futexWakeThread wakes that thread alone, wherever it sleeps, so that the
// thread can be suspended without a signal.
#pragma once

#include "thread_safety.h"

#include <windows.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace win32_posix {

// A point on the monotonic clock, or never.
class Deadline {
public:
    // INFINITE gives never; anything else that many milliseconds from now.
    static Deadline after(DWORD milliseconds);
    static Deadline in(std::chrono::steady_clock::duration duration);
    static Deadline at(std::chrono::steady_clock::time_point when);
    static Deadline never() { return Deadline(); }

    bool isNever() const { return never_; }
    // Whether the deadline is behind us; never is never passed.
    bool passed() const;
    // The deadline as CLOCK_MONOTONIC time; meaningless for never.
    timespec monotonicTime() const;

private:
    Deadline() = default;
    bool never_ = true;
    std::chrono::steady_clock::time_point at_{};
};

// The bit that names thread tid to futexWakeThread. Threads whose ids are
// 30 apart share one; a wake through it may then also reach the other
// thread, which takes it for a spurious one.
std::uint32_t futexThreadBit(pid_t tid) noexcept;

// Sleeps while word still holds seen, until a futexWake, a futexWakeThread
// for threadBit (0: none), the deadline or a signal. May return spuriously;
// callers test their condition again.
void futexWait(const std::atomic<std::uint32_t> &word, std::uint32_t seen, const Deadline &deadline,
               std::uint32_t threadBit = 0) noexcept;

// Sleeps while word still holds seen, until the deadline, a signal or a
// futexWakeThread for threadBit (0: none); no futexWake ends it. The deadline
// must not be never.
void futexNap(const std::atomic<std::uint32_t> &word, std::uint32_t seen, const Deadline &deadline,
              std::uint32_t threadBit = 0) noexcept;

// Wakes up to count threads asleep in futexWait on word, never a napper;
// returns how many it woke.
// Touches only the address, never the memory, so it may follow a release
// after which the word may be gone.
int futexWake(const std::atomic<std::uint32_t> &word, int count) noexcept;

// Wakes whoever sleeps on word carrying threadBit, waiter or napper, and no
// one else; like futexWake it touches only the address.
void futexWakeThread(const std::atomic<std::uint32_t> &word, std::uint32_t threadBit) noexcept;

// A lock for the layer's own short stays, which never wait while they hold
// it. It cannot fail, so its callers have no error to lose, and a contender
// sleeps on its word in the kernel rather than spinning.
class CAPABILITY("lock") FutexLock {
public:
    void lock() noexcept ACQUIRE()
    {
        std::uint32_t expected = kFree;
        if (word_.compare_exchange_strong(expected, kLocked))
            return;
        // Marked contended, so that the holder's unlock knows to wake.
        while (word_.exchange(kContended) != kFree)
            futexWait(word_, kContended, Deadline::never());
    }
    void unlock() noexcept RELEASE()
    {
        if (word_.exchange(kFree) == kContended)
            futexWake(word_, 1);
    }

private:
    static constexpr std::uint32_t kFree = 0;
    static constexpr std::uint32_t kLocked = 1;
    static constexpr std::uint32_t kContended = 2;
    std::atomic<std::uint32_t> word_{kFree};
};

}  // namespace win32_posix

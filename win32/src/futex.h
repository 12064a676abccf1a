// The layer's leaf: deadlines on the monotonic clock and the futex calls that
// every wait of the layer ends in. Nothing here knows about threads,
// suspension or handles, and nothing here includes another header of the
// layer's.
//
// Win32 time-outs are relative milliseconds. Turning each into one fixed
// deadline keeps a wait that is woken early (spuriously, or to let its thread
// be suspended) from waiting longer or shorter in total. Linux futexes need no
// lock and give a true broadcast, so waking is safe from a signal handler.
//
// A word can have two kinds of sleeper. A waiter sleeps until somebody wakes
// it. A napper sleeps until its deadline whatever happens to the word: the
// kernel's wake bitsets keep every futexWake off it, so a wake meant for a
// waiter is never spent on a napper that nobody is counting on.
#pragma once

#include <windows.h>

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

// Sleeps while word still holds seen, until a wake, the deadline or a signal.
// May return spuriously; callers test their condition again.
void futexWait(const std::atomic<std::uint32_t> &word, std::uint32_t seen,
               const Deadline &deadline) noexcept;

// Sleeps while word still holds seen, until the deadline or a signal; no
// futexWake ends it. The deadline must not be never.
void futexNap(const std::atomic<std::uint32_t> &word, std::uint32_t seen,
              const Deadline &deadline) noexcept;

// Wakes up to count threads asleep in futexWait on word, never a napper;
// returns how many it woke.
// Touches only the address, never the memory, so it may follow a release
// after which the word may be gone.
int futexWake(const std::atomic<std::uint32_t> &word, int count) noexcept;

}  // namespace win32_posix

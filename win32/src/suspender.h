// Suspension, the suspender's side: SuspendThread and ResumeThread on one
// thread's count, and how a suspender brings the thread to one of its stop
// points (suspension.h). How and why is set out at the top of
// suspender.cpp.
//
// This unit stands on the stopped thread's side (suspension.h) and the
// suspend signal; the thread calls (thread.cpp) stand on it. It knows nothing
// of handles or the trace: its calls return what happened, and their caller
// records it.
#pragma once

#include "futex.h"
#include "suspension.h"

#include <windows.h>

namespace win32_posix {

// What SuspendThread and ResumeThread return when they refuse.
constexpr DWORD kRefusedCount = static_cast<DWORD>(-1);

// How a SuspendThread call ended.
enum class Stop {
    stopped,  // the thread runs none of the program's code until resumed
    pending,  // the count is raised; the thread stops before it runs more of its own code
    refused,  // nothing changed
};

struct Suspension {
    DWORD previous;  // the count before, or kRefusedCount
    Stop stop;
};

// One thread's suspend count as its suspenders and resumers change it.
class ThreadSuspension {
public:
    // startSuspended: the thread does not begin until resumed (count 1).
    explicit ThreadSuspension(bool startSuspended) noexcept : thread_(startSuspended) {}

    // The thread's own side: its stop points and its identity.
    SuspendableThread &thread() noexcept { return thread_; }
    const SuspendableThread &thread() const noexcept { return thread_; }

    // Suspenders and resumers change the count under this lock, and so does
    // whoever records their calls (note 1 in suspender.cpp).
    FutexLock &countLock() noexcept RETURN_CAPABILITY(countLock_) { return countLock_; }

    // SuspendThread. Returns once the thread has stopped, or, where it
    // cannot stop promptly, with the count raised and the stop pending. A
    // thread that suspends itself gets pending, and stops at its
    // stopIfSuspended.
    Suspension suspend() noexcept;
    // After suspend: whether the thread stands from now until it is resumed.
    bool stands(const Suspension &suspension) const noexcept REQUIRES(countLock_);
    DWORD count() const noexcept REQUIRES(countLock_);
    // ResumeThread: the previous count; at zero the thread goes on.
    DWORD resume() noexcept REQUIRES(countLock_);
    // Whether the thread ended before the deadline.
    bool waitForEnd(const Deadline &deadline);

private:
    Stop bringToStop(SuspendState::Word before) noexcept;
    void lowerCount() noexcept REQUIRES(countLock_);

    SuspendableThread thread_;
    FutexLock countLock_;
};

}  // namespace win32_posix

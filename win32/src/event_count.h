// A wait for a condition on some atomic state, which any thread, and a
// signal handler, may end by calling wakeAll after changing that state. A
// thread's suspension uses it for the stops, resumes and ends that
// suspenders and waiters for a thread's end wait for.
//
// The header needs only the futex leaf, so that suspension.h can keep one in
// each thread's record. Its sleep is a suspension point, so event_count.cpp,
// which holds the sleep and the wake, calls into suspension in turn.
#pragma once

#include "futex.h"

#include <atomic>
#include <cstdint>

namespace win32_posix {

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

}  // namespace win32_posix

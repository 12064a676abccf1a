// A wait for a condition on some atomic state, which any thread, and a
// signal handler, may end by calling wakeAll after changing that state. A
// thread's suspension uses it for the stops, resumes and ends that
// suspenders and waiters for a thread's end wait for.
//
// It takes its atomics and futex calls from a platform (platform.h), so
// that the memory-order check compiles this very header. The layer's
// platform, whose sleep is a suspension point, is suspension's
// (suspension.h), which keeps an event count in each thread's record; the
// layer's sleep and wake are compiled once, in suspension.cpp.
#pragma once

#include <climits>
#include <cstdint>

namespace win32_posix {

// Threads wait here until a condition on some atomic state holds; whoever
// changes that state calls wakeAll. The futex word is a sequence
// number that every wake advances, so a waiter that tested the condition
// just before the change does not go to sleep on it. Wake-ups may be
// spurious, which waitUntil absorbs by testing again. Only atomics and the
// futex system call are used, so a signal handler may wake.
//
// Platform: the atomics and their orders, a Deadline type, wait (the sleep,
// a suspension point) and wake.
template <class Platform>
class BasicEventCount {
public:
    using Deadline = typename Platform::Deadline;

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

    typename Platform::template Atomic<std::uint32_t> sequence_{0};
    typename Platform::template Atomic<int> sleepers_{0};
};

template <class Platform>
void BasicEventCount<Platform>::sleep(std::uint32_t seen, const Deadline &deadline)
{
    Platform::wait(sequence_, seen, deadline);
}

// The read of the sleepers is sequentially consistent, like the waiter's
// count of itself and its test of the condition: in their one total order,
// either the waiter's test sees the change that preceded this wake, or this
// read sees the waiter counted. A relaxed read could see the count from
// before the waiter's increment while the waiter's test missed the change,
// a lost wake that C++ and arm64 allow; the memory-order check catches it.
template <class Platform>
void BasicEventCount<Platform>::wakeAll() noexcept
{
    sequence_.fetch_add(1);
    if (sleepers_.load(Platform::wakeAllSleepers) > 0)
        Platform::wake(sequence_, INT_MAX);
}

}  // namespace win32_posix

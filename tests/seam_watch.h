// What the interleaving tests see of the layer's seams
// (win32_posix_test_hooks.h): how often each thread that takes part reached
// them, and a hold that keeps the first of those threads to reach a chosen
// seam there until the test lets it go. Only the build of the layer made for
// these tests (win32_posix_seams) reports seams.
#pragma once

#include "support.h"
#include "win32_posix_test_hooks.h"

#include <sched.h>

#include <atomic>

namespace test {

using win32_posix::test_hooks::Seam;

// What one thread did at the seams while it took part in a test.
struct SeamCounts {
    std::atomic<int> futexWaits{0};  // waits and naps
    std::atomic<int> futexWakes{0};
    std::atomic<int> spins{0};
    std::atomic<int> looks{0};  // a spin's looks after its first
};

// The calling thread's counts, or null for a thread that takes no part; a
// thread sets it before it does what the test watches, and clears it before
// its routine returns: its exit work, which may reach seams, goes on after
// its handle is signalled and its counts may be gone. Constant-initialised,
// so that the observer may read it inside a signal handler.
inline constinit thread_local SeamCounts *seamCounts = nullptr;

// Watches the seams for as long as it lives; one at a time. Every thread
// that took part must have ended before it goes.
class SeamWatch {
public:
    SeamWatch()
    {
        active.store(this);
        win32_posix::test_hooks::observeSeams(&observe);
    }
    ~SeamWatch()
    {
        win32_posix::test_hooks::observeSeams(nullptr);
        win32_posix::test_hooks::letSpinsRunOut(true);
        letGo();
        active.store(nullptr);
    }
    SeamWatch(const SeamWatch &) = delete;
    SeamWatch &operator=(const SeamWatch &) = delete;

    // Holds the next thread that takes part and reaches point, once.
    void holdAt(Seam point)
    {
        holdPoint_.store(point);
        holding_.store(true);
    }
    // The counts of the thread held, once one is.
    SeamCounts *held() const { return held_.load(); }
    // Whether a thread comes to be held within the tests' patience.
    bool holdsOne() const
    {
        return eventually([&] { return held() != nullptr; });
    }
    void letGo() { letGo_.store(true); }

private:
    // Atomics and sched_yield only: the thread may be inside a signal
    // handler.
    static void observe(Seam point)
    {
        SeamCounts *counts = seamCounts;
        SeamWatch *watch = active.load();
        if (counts == nullptr || watch == nullptr)
            return;
        switch (point) {
        case Seam::futexWait:
            counts->futexWaits.fetch_add(1);
            break;
        case Seam::futexWake:
            counts->futexWakes.fetch_add(1);
            break;
        case Seam::spinBegins:
            counts->spins.fetch_add(1);
            break;
        case Seam::spinLooksAgain:
            counts->looks.fetch_add(1);
            break;
        default:
            break;
        }
        SeamCounts *none = nullptr;
        if (watch->holding_.load() && watch->holdPoint_.load() == point &&
            watch->held_.compare_exchange_strong(none, counts)) {
            while (!watch->letGo_.load())
                sched_yield();
        }
    }

    static inline std::atomic<SeamWatch *> active{nullptr};
    std::atomic<bool> holding_{false};
    std::atomic<Seam> holdPoint_{Seam::futexWait};
    std::atomic<SeamCounts *> held_{nullptr};
    std::atomic<bool> letGo_{false};
};

}  // namespace test

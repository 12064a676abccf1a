// What the interleaving tests see of the layer's seams
// (win32_posix_test_hooks.h): how often each thread that takes part reached
// them, and holds that keep a thread at a chosen seam until the test, or
// another thread's arrival at a seam, lets it go. Only the build of the layer
// made for these tests (win32_posix_seams) reports seams.
//
// A held thread sleeps in the kernel on a word of the hold's own, so it uses
// no processor time while it is held. A thread that spun there instead would
// look to a suspender like a handler of the program's running on top of a
// wait, and be sent the suspend signal, which stops it by another way than
// the one a test means to force.
#pragma once

#include "support.h"
#include "win32_posix_test_hooks.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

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

// Keeps one thread at a seam. Atomics and futex calls only, since the thread
// may be inside a signal handler when it arrives.
class SeamHold {
public:
    // The counts of the thread held, once one is.
    SeamCounts *held() const { return held_.load(); }
    // Whether a thread comes to be held within the tests' patience.
    bool holdsOne() const
    {
        return eventually([&] { return held() != nullptr; });
    }
    void letGo()
    {
        letGo_.store(1);
        syscall(SYS_futex, &letGo_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }
    // Lets the thread go the moment the thread counted in by reaches point,
    // rather than whenever the test's own thread next gets a processor.
    void letGoWhen(Seam point, const SeamCounts *by)
    {
        releasePoint_.store(point);
        releasedBy_.store(by);
    }

private:
    friend class SeamWatch;

    void arm(Seam point, const SeamCounts *thread, int passes)
    {
        point_.store(point);
        thread_.store(thread);
        passes_.store(passes);
        armed_.store(true);
    }

    void releaseOnArrival(Seam point, const SeamCounts *counts)
    {
        if (releasedBy_.load() == counts && releasePoint_.load() == point)
            letGo();
    }

    void holdOnArrival(Seam point, SeamCounts *counts)
    {
        if (!armed_.load() || point_.load() != point || held_.load() != nullptr)
            return;
        const SeamCounts *only = thread_.load();
        if ((only != nullptr && only != counts) || passes_.fetch_sub(1) > 0)
            return;
        SeamCounts *none = nullptr;
        if (!held_.compare_exchange_strong(none, counts))
            return;
        while (letGo_.load() == 0)
            syscall(SYS_futex, &letGo_, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    }

    std::atomic<bool> armed_{false};
    std::atomic<Seam> point_{Seam::futexWait};
    std::atomic<const SeamCounts *> thread_{nullptr};
    std::atomic<int> passes_{0};
    std::atomic<SeamCounts *> held_{nullptr};
    std::atomic<std::uint32_t> letGo_{0};  // the word a held thread sleeps on
    std::atomic<Seam> releasePoint_{Seam::futexWait};
    std::atomic<const SeamCounts *> releasedBy_{nullptr};
};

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
        for (SeamHold &hold : holds_)
            hold.letGo();
        active.store(nullptr);
    }
    SeamWatch(const SeamWatch &) = delete;
    SeamWatch &operator=(const SeamWatch &) = delete;

    // Holds, once, the next thread that takes part and reaches point (or
    // only the thread counted in thread, where given), after letting passes
    // such arrivals go on. Each call arms a hold of its own.
    SeamHold &holdAt(Seam point, const SeamCounts *thread = nullptr, int passes = 0)
    {
        if (armed_.load() == kHolds)
            std::abort();  // a test that needs more holds must make room for them
        SeamHold &hold = holds_[armed_.load()];
        hold.arm(point, thread, passes);
        armed_.fetch_add(1);
        return hold;
    }
    // The first hold's thread, its arrival and its release.
    SeamCounts *held() const { return holds_[0].held(); }
    bool holdsOne() const { return holds_[0].holdsOne(); }
    void letGo() { holds_[0].letGo(); }

private:
    static void observe(Seam point)
    {
        SeamCounts *counts = seamCounts;
        SeamWatch *watch = active.load();
        if (counts == nullptr || watch == nullptr)
            return;
        // Holding sleeps in the kernel, which must not change what the
        // interrupted code, or a signal handler's caller, sees in errno.
        const int savedErrno = errno;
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
        const int armed = watch->armed_.load();
        for (int h = 0; h < armed; ++h)
            watch->holds_[h].releaseOnArrival(point, counts);
        for (int h = 0; h < armed; ++h)
            watch->holds_[h].holdOnArrival(point, counts);
        errno = savedErrno;
    }

    static constexpr int kHolds = 3;
    static inline std::atomic<SeamWatch *> active{nullptr};
    SeamHold holds_[kHolds];
    std::atomic<int> armed_{0};
};

}  // namespace test

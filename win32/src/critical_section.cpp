// Critical sections: an owner and a recursion count on top of a lock whose
// release policy is chosen when the layer is built. The lock is an atomic
// word; contended threads sleep on a futex, where they can be suspended
// without a signal. Everything lives inside the caller's CRITICAL_SECTION,
// so a section needs no allocation.
#include "layer.h"

#include <sys/single_threaded.h>

#include <new>

namespace win32_posix {

namespace {

// The default release policy, the one today's Windows has: a release leaves
// the section free and wakes one waiter, which must then take the section
// like any other thread. So a waiter that is suspended when the section is
// released does not own it, and the releasing thread can take it straight
// back; that is why the suspended-waiter run gets its section again.
//
// The word is 0 when free, 1 when owned, and 2 when owned with threads that
// may be asleep on it, so that a release makes a system call only when
// somebody might need waking. A thread that has slept takes the section as 2,
// since it cannot know whether others still sleep.
class FreeOnReleaseLock {
public:
    bool tryAcquire()
    {
        if (__libc_single_threaded && word_.load(std::memory_order_relaxed) == 0) {
            // Alone in the process, nobody can race for the word, so a plain
            // store does; this is what glibc's own mutexes do, and the run's
            // first enter comes before thread B exists. Creating a thread
            // orders these stores before anything the new thread does.
            word_.store(1, std::memory_order_relaxed);
            return true;
        }
        std::uint32_t expected = 0;
        return word_.compare_exchange_strong(expected, 1);
    }

    // No spinning: a thread that finds the section taken sleeps at once,
    // which on a machine with few cores leaves the owner the whole core and
    // measured faster than spinning.
    void acquireContended()
    {
        // Where others already sleep, join them without writing the word: a
        // write would pull its cache line away from the owner for nothing.
        if (word_.load(std::memory_order_relaxed) == 2)
            suspendableWait(word_, 2, Deadline::never());
        while (word_.exchange(2) != 0)
            suspendableWait(word_, 2, Deadline::never());
    }

    void release()
    {
        // Alone in the process there is nobody asleep to wake.
        if (__libc_single_threaded) {
            word_.store(0, std::memory_order_relaxed);
            return;
        }
        if (word_.exchange(0) == 2)
            futexWake(word_, 1);
    }

private:
    std::atomic<std::uint32_t> word_{0};
};

// The release policy of older Windows, built only to show the other outcome:
// a release hands the section straight to the thread that has waited longest,
// even if that thread is suspended. Tickets give the order: each thread that
// wants the section draws the next one, and a release serves the next ticket.
class HandOffLock {
public:
    // Every thread draws a ticket, even when the section is free.
    bool tryAcquire() { return false; }

    void acquireContended()
    {
        const std::uint32_t ticket = nextTicket_.fetch_add(1);
        waiters_.waitUntil([&] { return nowServing_.load() == ticket; }, Deadline::never());
    }

    void release()
    {
        nowServing_.fetch_add(1);
        // Only the holder of the next ticket can go on, but a futex cannot
        // pick it out, so every waiter looks.
        waiters_.wakeAll();
    }

private:
    std::atomic<std::uint32_t> nextTicket_{0};
    std::atomic<std::uint32_t> nowServing_{0};
    EventCount waiters_;
};

#if WIN32_POSIX_HAND_OFF_ON_RELEASE
using SectionLock = HandOffLock;
#else
using SectionLock = FreeOnReleaseLock;
#endif

struct Section {
    // The owner's tlsSelf, which is unique among living threads and, unlike
    // pthread_self(), costs no call. Read by other threads only to learn that
    // they are not the owner.
    std::atomic<const void *> owner{};
    long recursion = 0;  // touched by the owner alone
    SectionLock lock;

    void takeOwnership()
    {
        owner.store(&tlsSelf, std::memory_order_relaxed);
        recursion = 1;
    }

    // Out of line and called last, so that the uncontended enter stays a
    // few instructions with nothing to save on the stack.
    [[gnu::noinline]] void enterContended()
    {
        lock.acquireContended();
        takeOwnership();
    }
};

static_assert(sizeof(Section) <= sizeof(CRITICAL_SECTION::Internal));
static_assert(alignof(Section) <= alignof(CRITICAL_SECTION));

Section &sectionOf(LPCRITICAL_SECTION section)
{
    return *std::launder(reinterpret_cast<Section *>(section->Internal.Opaque));
}

}  // namespace

}  // namespace win32_posix

using win32_posix::sectionOf;

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    new (lpCriticalSection->Internal.Opaque) win32_posix::Section();
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    auto &section = sectionOf(lpCriticalSection);
    if (section.owner.load(std::memory_order_relaxed) == &win32_posix::tlsSelf)
        ++section.recursion;
    else if (section.lock.tryAcquire())
        section.takeOwnership();
    else
        section.enterContended();
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    auto &section = sectionOf(lpCriticalSection);
    if (--section.recursion > 0)
        return;
    section.owner.store(nullptr, std::memory_order_relaxed);
    section.lock.release();
}

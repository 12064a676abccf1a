// Critical sections: an owner and a recursion count on top of a lock whose
// release policy is chosen when the layer is built (section_locks.h). A
// contended thread waits as that policy has it, in the layer's suspendable
// waits, where it can be suspended without a signal. Everything lives inside
// the caller's CRITICAL_SECTION, which is as large as Windows' own, so a
// section needs no allocation and a program that keeps one per object pays
// no more memory for it than on Windows.
#include "owner_word.h"
#include "section_locks.h"
#include "suspension.h"
#include "thread_identity.h"
#include "trace.h"

#include <cstdint>
#include <new>

namespace win32_posix {

namespace {

#if WIN32_POSIX_HAND_OFF_ON_RELEASE
using SectionLock = HandOffLock;
#else
using SectionLock = FreeOnReleaseLock;
#endif

// The owner word, the recursion count and the lock word come first, in 16
// bytes that a thread taking the section over writes together: wherever the
// program places the section, they share a cache line unless they start 8
// bytes before a line boundary, so a change of hands moves one line, as it
// does for a pthread mutex. What the lock keeps besides its word, the count
// of its sleepers, which only its waiters touch, follows them.
struct Section {
    OwnerWord owner;
    std::uint32_t recursion = 0;  // touched by the owner alone
    SectionLock lock;

    void takeOwnership(ThreadIdentity self)
    {
        owner.take(self);
        recursion = 1;
    }

    // Out of line and called last, so that the uncontended enter stays a
    // few instructions with nothing to save on the stack.
    [[gnu::noinline]] void enterContended(ThreadIdentity self)
    {
        lock.acquireContended(owner);
        takeOwnership(self);
    }
};

static_assert(sizeof(CRITICAL_SECTION) == (sizeof(void *) == 8 ? 40 : 24),
              "a section is as large as Windows' own");
static_assert(sizeof(Section) <= sizeof(CRITICAL_SECTION));
static_assert(alignof(CRITICAL_SECTION) % alignof(Section) == 0);

Section &sectionOf(LPCRITICAL_SECTION section)
{
    return *std::launder(reinterpret_cast<Section *>(section));
}

// Enter and leave both read the section before they write it. Where another
// thread touched it last, as an array of sections whose neighbours share a
// cache line has it at every call, the read would share the line and the
// write win it a second time; the prefetch wins it once. Alone in the process
// the line is already this thread's, and the prefetch would only cost time.
inline void prepareToWrite(const Section &section)
{
    if (!__libc_single_threaded)
        prefetchForWrite(&section);
}

inline void enter(Section &section)
{
    prepareToWrite(section);
    const ThreadIdentity self = currentThreadIdentity();
    if (section.owner.isHeldBy(self))
        ++section.recursion;
    else if (section.lock.tryAcquire())
        section.takeOwnership(self);
    else
        section.enterContended(self);
}

enum class Left { notOwner, stillHeld, released };

inline Left leave(Section &section, Released &released)
{
    // Win32 leaves a release by a thread that does not own the section
    // undefined. Honouring it would let another thread in while the owner is
    // inside, so it is ignored: the section and its count stay as they are.
    prepareToWrite(section);
    const ThreadIdentity self = currentThreadIdentity();
    if (!section.owner.isHeldBy(self))
        return Left::notOwner;
    if (--section.recursion > 0)
        return Left::stillHeld;
    section.owner.leave(self);
    released = section.lock.release();
    return Left::released;
}

// The traced versions, out of line so that the usual way pays one test.
[[gnu::noinline]] void enterTraced(LPCRITICAL_SECTION address)
{
    trace::begin("EnterCriticalSection", trace::Args().pointer("section", address));
    enter(sectionOf(address));
    trace::end("EnterCriticalSection");
}

[[gnu::noinline]] void leaveTraced(LPCRITICAL_SECTION address)
{
    Released released{};
    const Left left = leave(sectionOf(address), released);
    // Only the address is reported: the section may be gone once released.
    trace::Args args;
    args.pointer("section", address);
    if (left == Left::notOwner)
        args.text("ignored", "not the owner");
    else if (left == Left::stillHeld)
        args.text("release", "still held");
    else
        args.flag("woken", released.wokeWaiter)
            .text("release", released.handedOver ? "handed to a thread" : "left free");
    trace::instant("LeaveCriticalSection", args);
}

}  // namespace

}  // namespace win32_posix

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    new (static_cast<void *>(lpCriticalSection)) win32_posix::Section();
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    using namespace win32_posix;
    if (trace::mayBeOn()) [[unlikely]]
        return enterTraced(lpCriticalSection);
    enter(sectionOf(lpCriticalSection));
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    using namespace win32_posix;
    if (trace::mayBeOn()) [[unlikely]]
        return leaveTraced(lpCriticalSection);
    Released released;
    leave(sectionOf(lpCriticalSection), released);
}

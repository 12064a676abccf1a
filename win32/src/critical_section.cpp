// Critical sections: an owner and a recursion count on top of a lock whose
// release policy is chosen when the layer is built (section_locks.h).
// A contended thread first naps on the lock word through suspendableNap, then
// sleeps on it through suspendableWait; in both it can be suspended without a
// signal. Everything lives inside the caller's
// CRITICAL_SECTION, so a section needs no allocation.
#include "section_locks.h"
#include "suspension.h"
#include "trace.h"

#include <new>

namespace win32_posix {

namespace {

#if WIN32_POSIX_HAND_OFF_ON_RELEASE
using SectionLock = HandOffLock;
#else
using SectionLock = FreeOnReleaseLock;
#endif

struct Section {
    // The owner's currentThreadIdentity(). Read by other threads only to
    // learn that they are not the owner.
    std::atomic<const void *> owner{};
    long recursion = 0;  // touched by the owner alone
    // Contending threads write the lock; it starts a cache line further on,
    // so that the owner does not have to win its own fields back from them
    // to record or end its ownership. The lock comes second because that
    // order measured about 1 ns faster per uncontended enter and leave on
    // x86-64 than the lock first.
    unsigned char restOfOwnerLine[64 - sizeof(owner) - sizeof(recursion)];
    SectionLock lock;

    void takeOwnership()
    {
        owner.store(currentThreadIdentity(), std::memory_order_relaxed);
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

inline void enter(Section &section)
{
    if (section.owner.load(std::memory_order_relaxed) == currentThreadIdentity())
        ++section.recursion;
    else if (section.lock.tryAcquire())
        section.takeOwnership();
    else
        section.enterContended();
}

enum class Left { notOwner, stillHeld, released };

inline Left leave(Section &section, SectionLock::Released &released)
{
    // Win32 leaves a release by a thread that does not own the section
    // undefined. Honouring it would let another thread in while the owner is
    // inside, so it is ignored: the section and its count stay as they are.
    if (section.owner.load(std::memory_order_relaxed) != currentThreadIdentity())
        return Left::notOwner;
    if (--section.recursion > 0)
        return Left::stillHeld;
    section.owner.store(nullptr, std::memory_order_relaxed);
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
    SectionLock::Released released{};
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
    new (lpCriticalSection->Internal.Opaque) win32_posix::Section();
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
    SectionLock::Released released;
    leave(sectionOf(lpCriticalSection), released);
}

// Critical sections: an owner and a recursion count on top of a lock whose
// release policy is chosen when the layer is built (section_locks.h).
// A contended thread first spins, then naps on the lock word through
// suspendableNap or sleeps on it through suspendableWait; in both waits it can
// be suspended without a signal. Everything lives inside the caller's
// CRITICAL_SECTION, so a section needs no allocation.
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

// One cache line holds the whole section, owner and lock together, so that a
// thread taking it over from another CPU wins one line, as it would for a
// pthread mutex. With the owner's fields on a line of their own, every change
// of hands moved two lines one after the other, and a section whose owners
// stay a microsecond and come back a microsecond later ran 10 to 20 percent
// slower than glibc's adaptive mutex; on one line it keeps up with it. The
// waiters that share the line only read it between pauses, so the owner
// does not have to win it back from them for its own fields.
struct alignas(64) Section {
    // The owner's currentThreadIdentity(), or kNoThread. Read by other
    // threads only to learn that they are not the owner; no thread but the
    // owner ever has that identity, during the process's whole life.
    std::atomic<ThreadIdentity> owner{kNoThread};
    long recursion = 0;  // touched by the owner alone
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

// A CRITICAL_SECTION is only as aligned as the program placed it, so the
// section sits at the first line boundary inside it, which the opaque bytes
// leave room for wherever it starts.
static_assert(sizeof(Section) + alignof(Section) - alignof(CRITICAL_SECTION) <=
              sizeof(CRITICAL_SECTION::Internal));

void *sectionPlace(LPCRITICAL_SECTION section)
{
    const auto address = reinterpret_cast<std::uintptr_t>(section->Internal.Opaque);
    return reinterpret_cast<void *>((address + alignof(Section) - 1) &
                                    ~std::uintptr_t{alignof(Section) - 1});
}

Section &sectionOf(LPCRITICAL_SECTION section)
{
    return *std::launder(static_cast<Section *>(sectionPlace(section)));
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
    section.owner.store(kNoThread, std::memory_order_relaxed);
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
    new (win32_posix::sectionPlace(lpCriticalSection)) win32_posix::Section();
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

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

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

namespace win32_posix {

namespace {

#if WIN32_POSIX_HAND_OFF_ON_RELEASE
using SectionLock = HandOffLock;
#else
using SectionLock = FreeOnReleaseLock;
#endif

// Win32 states no alignment for a CRITICAL_SECTION, and a program may place
// one anywhere: in packed storage, or in an array of structures that begin
// with a char. The section's words must not follow such a placement. An
// eight-byte owner word that straddles two cache lines is read and written
// in two halves, so a thread could read half of one owner's name and half of
// another's, find its own, and go in beside the owner; and the futex refuses
// a lock word that is not a multiple of four, so a waiter could never sleep.
// So the section lives at the first multiple of eight inside the caller's
// storage, at most seven bytes in. For an aligned CRITICAL_SECTION, as the
// type's own alignment gives, that is its first byte.
//
// The section's words, in order: the owner word (the owner's identity, with
// the count of changes of hands in its top byte; owner_word.h), the
// recursion count, the lock word, and the word of the lock's sleepers and
// claim (section_locks.h), 4 bytes each but the owner's 8; the rest of the
// storage is unused.
//
// The owner word, the recursion count and the lock word come first, in 16
// bytes that a thread taking the section over writes together: they share a
// cache line unless they start 8 bytes before a line boundary, so a change
// of hands moves one line, as it does for a pthread mutex. What the lock
// keeps besides its word, the count of its sleepers, which only its waiters
// touch, follows them. All of it fits seven bytes into the 40 bytes of a
// 64-bit build. In the 24 bytes of a 32-bit build, the owner word and the
// lock, 16 bytes, always fit, and the recursion count goes after them or,
// where that would pass the end of the storage, into the four bytes before
// the owner word, which then lie inside it; so the count comes last there,
// and shares the others' cache line less often.
struct SectionWithCount {
    OwnerWord owner;
    std::uint32_t recursion = 0;  // touched by the owner alone
    SectionLock lock;
};

struct SectionWithoutCount {
    OwnerWord owner;
    SectionLock lock;
};

constexpr std::size_t kMostSkipped = 7;
constexpr bool kCountInside = kMostSkipped + sizeof(SectionWithCount) <= sizeof(CRITICAL_SECTION);
using SectionWords = std::conditional_t<kCountInside, SectionWithCount, SectionWithoutCount>;

static_assert(sizeof(CRITICAL_SECTION) == (sizeof(void *) == 8 ? 40 : 24),
              "a section is as large as Windows' own");
static_assert(alignof(SectionWords) == 8);
// Seven bytes in, the words still fit; and the count fits after them up to
// four bytes in, and before them from four bytes in.
static_assert(kCountInside || (kMostSkipped + sizeof(SectionWords) <= sizeof(CRITICAL_SECTION) &&
                               sizeof(SectionWords) + 2 * sizeof(std::uint32_t) - 1 <=
                                   sizeof(CRITICAL_SECTION)),
              "the section's words and its recursion count fit at any placement");

// A section as its calls see it: its words and its recursion count, wherever
// the placement put each.
struct Section {
    OwnerWord &owner;
    std::uint32_t &recursion;
    SectionLock &lock;

    void takeOwnership(ThreadIdentity self) const
    {
        owner.take(self);
        recursion = 1;
    }
};

std::uintptr_t wordsAddress(LPCRITICAL_SECTION section)
{
    return (reinterpret_cast<std::uintptr_t>(section) + kMostSkipped) & ~std::uintptr_t{7};
}

std::uintptr_t countAddress(LPCRITICAL_SECTION section, std::uintptr_t words)
{
    if constexpr (kCountInside) {
        return words + offsetof(SectionWithCount, recursion);
    } else {
        const std::uintptr_t after = words + sizeof(SectionWords);
        const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(section) + sizeof(*section);
        return after + sizeof(std::uint32_t) <= end ? after : words - sizeof(std::uint32_t);
    }
}

Section sectionOf(LPCRITICAL_SECTION section)
{
    const std::uintptr_t at = wordsAddress(section);
    auto &words = *std::launder(reinterpret_cast<SectionWords *>(at));
    auto &count = *std::launder(reinterpret_cast<std::uint32_t *>(countAddress(section, at)));
    return Section{words.owner, count, words.lock};
}

void initialize(LPCRITICAL_SECTION section)
{
    const std::uintptr_t at = wordsAddress(section);
    new (reinterpret_cast<void *>(at)) SectionWords();
    if constexpr (!kCountInside)
        new (reinterpret_cast<void *>(countAddress(section, at))) std::uint32_t(0);
}

// Enter and leave both read the section before they write it. Where another
// thread touched it last, as an array of sections whose neighbours share a
// cache line has it at every call, the read would share the line and the
// write win it a second time; the prefetch wins it once. Alone in the process
// the line is already this thread's, and the prefetch would only cost time.
inline void prepareToWrite(const Section &section)
{
    if (!__libc_single_threaded)
        prefetchForWrite(&section.owner);
}

// Out of line and called last, so that the uncontended enter stays a few
// instructions with nothing to save on the stack; the section comes in its
// parts, which travel in registers.
[[gnu::noinline]] void enterContended(OwnerWord &owner, std::uint32_t &recursion, SectionLock &lock,
                                      ThreadIdentity self)
{
    lock.acquireContended(owner);
    Section{owner, recursion, lock}.takeOwnership(self);
}

inline void enter(LPCRITICAL_SECTION storage)
{
    const Section section = sectionOf(storage);
    prepareToWrite(section);
    const ThreadIdentity self = currentThreadIdentity();
    if (section.owner.isHeldBy(self))
        ++section.recursion;
    else if (section.lock.tryAcquire())
        section.takeOwnership(self);
    else
        enterContended(section.owner, section.recursion, section.lock, self);
}

enum class Left { notOwner, stillHeld, released };

inline Left leave(LPCRITICAL_SECTION storage, Released &released)
{
    // Win32 leaves a release by a thread that does not own the section
    // undefined. Honouring it would let another thread in while the owner is
    // inside, so it is ignored: the section and its count stay as they are.
    const Section section = sectionOf(storage);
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
    enter(address);
    trace::end("EnterCriticalSection");
}

[[gnu::noinline]] void leaveTraced(LPCRITICAL_SECTION address)
{
    Released released{};
    const Left left = leave(address, released);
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
    win32_posix::initialize(lpCriticalSection);
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    using namespace win32_posix;
    if (trace::mayBeOn()) [[unlikely]]
        return enterTraced(lpCriticalSection);
    enter(lpCriticalSection);
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    using namespace win32_posix;
    if (trace::mayBeOn()) [[unlikely]]
        return leaveTraced(lpCriticalSection);
    Released released;
    leave(lpCriticalSection, released);
}

// Threads and their handles: CreateThread, SuspendThread, ResumeThread,
// WaitForSingleObject, CloseHandle and Sleep, on pthreads and the suspension
// units (suspension.h, the thread's side, and suspender.h), and their place
// on the trace's timeline.
//
// A thread handle is a number that a small table maps to the thread's record,
// so a closed or made-up handle is refused instead of being dereferenced.
// Threads are detached: their handles, not joins, say when they are done. A
// handle is signalled once the thread's exit work is over, thread_local
// destructors included, however the thread ended (returning from its routine
// or calling pthread_exit): the record is finished from a thread-specific
// data destructor, which the C library runs after those destructors on both
// paths.
//
// CreateThread honours CREATE_SUSPENDED and STACK_SIZE_PARAM_IS_A_RESERVATION
// and refuses any other flag with NULL: a flag it passed over would start a
// thread that behaves otherwise than its creator asked.
//
// Records are allocated with malloc, never operator new: out of memory, the
// C++ runtime throws even from its no-throw new and catches that internally,
// and where it has no memory left to throw with it ends the process. The
// layer must answer NULL instead.
//
// Every call here into the C library that may take one of its own locks runs
// inside a DeferSuspension zone, or is made once before the first thread
// exists: a thread stopped while holding such a lock would block whoever
// needs it next, and when that is the thread's own suspender, inside its own
// CreateThread, nobody is left to resume it. The allocator (records, and the
// attributes' signal mask, which pthread_attr_setsigmask_np allocates) and
// pthread_create are zoned; the default stack size, which the C library
// keeps under a lock of its own, is read once as the layer sets up.
#include "thread.h"
#include "suspend_signal.h"
#include "suspender.h"
#include "trace.h"

#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>

namespace win32_posix {

namespace {

// What the layer knows about a thread that CreateThread started. It lives as
// long as its handle or the thread itself does, whichever is longer.
struct ThreadRecord {
    ThreadRecord(LPTHREAD_START_ROUTINE routine_, LPVOID argument_, bool startSuspended)
        : suspension(startSuspended), suspendedSliceOpen(startSuspended), routine(routine_),
          argument(argument_)
    {
    }

    ThreadSuspension suspension;
    // Whether the thread's track shows it Suspended (traceSuspension).
    bool suspendedSliceOpen GUARDED_BY(suspension.countLock());
    LPTHREAD_START_ROUTINE routine;
    LPVOID argument;
    sigset_t routineMask{};  // the creator's, which the routine runs with
    std::uintptr_t handle = 0;
    ThreadRecord *nextInBucket = nullptr;
    std::atomic<int> references{2};  // the handle and the thread itself
    int exitRounds = 0;              // thread-specific data destructor rounds seen
};

// Inside a deferral zone: malloc takes the allocator's lock.
ThreadRecord *newRecord(LPTHREAD_START_ROUTINE routine, LPVOID argument, bool startSuspended)
{
    void *memory = std::malloc(sizeof(ThreadRecord));
    return memory == nullptr ? nullptr
                             : new (memory) ThreadRecord(routine, argument, startSuspended);
}

void destroy(ThreadRecord *record)
{
    const DeferSuspension zone;  // free takes the allocator's lock
    record->~ThreadRecord();
    std::free(record);
}

void release(ThreadRecord *record)
{
    if (record->references.fetch_sub(1) == 1)
        destroy(record);
}

// Owns one reference to a record for as long as a call uses it.
class RecordRef {
public:
    explicit RecordRef(ThreadRecord *record) : record_(record) {}
    ~RecordRef()
    {
        if (record_ != nullptr)
            release(record_);
    }
    RecordRef(const RecordRef &) = delete;
    RecordRef &operator=(const RecordRef &) = delete;

    explicit operator bool() const { return record_ != nullptr; }
    ThreadRecord *operator->() const { return record_; }
    ThreadRecord *get() const { return record_; }

private:
    ThreadRecord *record_;
};

// Maps handle values to records. The records are their own list nodes, so
// nothing is allocated while the lock is held: a thread suspended inside
// malloc can never keep a resumer out of the table. The table is constant-
// initialised and never destroyed, so it needs no allocation of its own and
// detached threads may still use it while the process exits.
class HandleTable {
public:
    HANDLE add(ThreadRecord *record)
    {
        const ZonedLock lock(lock_);
        // Multiples of four, like real handles; values are never reused.
        nextHandle_ += 4;
        record->handle = nextHandle_;
        ThreadRecord *&head = bucket(record->handle);
        record->nextInBucket = head;
        head = record;
        return reinterpret_cast<HANDLE>(record->handle);
    }

    // The record with one more reference, or null for a handle that is not
    // (or no longer) open.
    RecordRef find(HANDLE handle)
    {
        const ZonedLock lock(lock_);
        ThreadRecord *record = *link(reinterpret_cast<std::uintptr_t>(handle));
        if (record != nullptr)
            record->references.fetch_add(1);
        return RecordRef(record);
    }

    // Takes the record out of the table; the caller inherits its reference.
    ThreadRecord *remove(HANDLE handle)
    {
        const ZonedLock lock(lock_);
        ThreadRecord **at = link(reinterpret_cast<std::uintptr_t>(handle));
        ThreadRecord *record = *at;
        if (record != nullptr)
            *at = record->nextInBucket;
        return record;
    }

private:
    ThreadRecord *&bucket(std::uintptr_t handle) REQUIRES(lock_)
    {
        return buckets_[(handle / 4) % buckets_.size()];
    }

    ThreadRecord **link(std::uintptr_t handle) REQUIRES(lock_)
    {
        ThreadRecord **at = &bucket(handle);
        while (*at != nullptr && (*at)->handle != handle)
            at = &(*at)->nextInBucket;
        return at;
    }

    FutexLock lock_;  // cannot fail, so no caller has an error to lose
    std::uintptr_t nextHandle_ GUARDED_BY(lock_) = 0;
    std::array<ThreadRecord *, 64> buckets_ GUARDED_BY(lock_){};
};

static_assert(std::is_trivially_destructible_v<HandleTable>);
constinit HandleTable handles;

// The thread-specific data key whose destructor finishes a thread's record.
pthread_key_t exitKey;

// The C library runs thread-specific data destructors after thread_local
// destructors, in up to PTHREAD_DESTRUCTOR_ITERATIONS rounds while values
// remain. Setting the value again keeps the record for a later round, so
// that other libraries' destructors of the earlier rounds count as exit work
// too. The very last round is left alone: the sanitizers' runtimes finish
// their own account of the thread there, and the record must be done first.
constexpr int kExitRound = PTHREAD_DESTRUCTOR_ITERATIONS - 1;

void finishThread(ThreadRecord *record)
{
    record->suspension.thread().finish();
    release(record);
}

void onThreadExit(void *value)
{
    auto *record = static_cast<ThreadRecord *>(value);
    if (++record->exitRounds < kExitRound && pthread_setspecific(exitKey, record) == 0)
        return;
    finishThread(record);
}

constexpr SIZE_T kMiB = SIZE_T{1} << 20;

// The C library's default thread stack (from RLIMIT_STACK, 8 MiB on a usual
// system), and never less than Windows' own default reservation of 1 MiB, so
// that code that fits in its stack on Windows fits here too.
SIZE_T readDefaultReservation() noexcept
{
    SIZE_T reservation = kMiB;
    pthread_attr_t defaults;
    if (pthread_getattr_default_np(&defaults) == 0) {
        SIZE_T size = 0;
        if (pthread_attr_getstacksize(&defaults, &size) == 0 && size > reservation)
            reservation = size;
        pthread_attr_destroy(&defaults);
    }
    return reservation;
}

// What the layer sets up once, before the first thread: the suspend signal's
// handler, the exit key, and the default reservation. The default is read
// here because pthread_getattr_default_np holds the C library's lock on the
// default attributes, which every later creation would otherwise take
// outside any deferral zone; no thread of the layer's exists yet to be
// stopped holding it. A default that the program changes after its first
// CreateThread is therefore not seen.
struct ThreadSetUp {
    bool ready;
    SIZE_T defaultReservation;
};

const ThreadSetUp &setUpThreads() noexcept
{
    static const ThreadSetUp setUp{setUpSuspension() &&
                                       pthread_key_create(&exitKey, onThreadExit) == 0,
                                   readDefaultReservation()};
    return setUp;
}

void *threadMain(void *argument)
{
    auto *record = static_cast<ThreadRecord *>(argument);
    // Where the key cannot hold the record, the thread finishes as its
    // routine returns instead, before thread_local destructors.
    const bool finishAtExit = pthread_setspecific(exitKey, record) == 0;
    record->suspension.thread().enterRoutine(record->routineMask);
    record->routine(record->argument);
    if (!finishAtExit)
        finishThread(record);
    return nullptr;
}

constexpr SIZE_T kAllocationGranularity = SIZE_T{64} << 10;

// Rounds up to a multiple of unit (a power of two); 0 if that overflows.
SIZE_T roundUp(SIZE_T size, SIZE_T unit)
{
    return size > SIZE_MAX - (unit - 1) ? 0 : (size + unit - 1) & ~(unit - 1);
}

// The stack a thread gets, or 0 if no stack can be that large. Win32 reads
// dwStackSize as the stack's initial commit, and reserves at least the
// default; with STACK_SIZE_PARAM_IS_A_RESERVATION, as the reservation itself.
// Here a stack is reserved and committed as it is touched, so only the
// reservation matters.
SIZE_T stackReservation(SIZE_T requested, bool isReservation, SIZE_T defaultReserve)
{
    if (requested == 0)
        return defaultReserve;
    if (isReservation) {
        // Windows rounds a reservation to its allocation granularity; the
        // C library needs room for its own thread data besides.
        const SIZE_T rounded = roundUp(requested, kAllocationGranularity);
        return rounded == 0 ? 0
                            : std::max<SIZE_T>(rounded, std::max<SIZE_T>(PTHREAD_STACK_MIN,
                                                                         kAllocationGranularity));
    }
    // A commit beyond the default reservation reserves it rounded up to 1 MiB.
    const SIZE_T rounded = roundUp(requested, kMiB);
    return rounded == 0 ? 0 : std::max(rounded, defaultReserve);
}

constexpr DWORD kKnownCreationFlags = CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION;

// Puts a new thread on the timeline: its track, named after its handle, and
// the creation on the creator's. The track needs the thread's kernel id,
// which the thread itself publishes as it starts, at once (even when created
// suspended); only a traced run waits for it.
void traceCreation(const ThreadRecord &record, HANDLE handle, DWORD flags)
{
    if (!trace::enabled())
        return;
    const SuspendableThread &thread = record.suspension.thread();
    while (thread.tid() == 0)
        sched_yield();
    const pid_t tid = thread.tid();
    trace::nameThreadAfterHandle(tid, handle);
    trace::instant(
        "CreateThread",
        trace::Args().pointer("handle", handle).number("flags", flags).number("tid", tid));
    if ((flags & CREATE_SUSPENDED) != 0)
        trace::beginOn(tid, "Suspended");
}

// Inside a deferral zone: allocates the thread's record and starts the
// thread on it. The new thread starts with every signal blocked, so that it
// runs no handler before its routine, and takes its creator's mask as the
// routine begins (SuspendableThread::enterRoutine), with the suspend signal
// let in. Null, with nothing published, if either fails.
ThreadRecord *startThread(LPTHREAD_START_ROUTINE routine, LPVOID argument, DWORD flags,
                          SIZE_T stackSize)
{
    ThreadRecord *record = newRecord(routine, argument, (flags & CREATE_SUSPENDED) != 0);
    if (record == nullptr)
        return nullptr;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        destroy(record);
        return nullptr;
    }
    const sigset_t all = everySignal();
    int error = pthread_sigmask(SIG_BLOCK, nullptr, &record->routineMask);
    if (error == 0)
        error = sigdelset(&record->routineMask, suspendSignal()) == 0 ? 0 : EINVAL;
    if (error == 0)
        error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (error == 0)
        error = pthread_attr_setstacksize(&attributes, stackSize);
    if (error == 0)
        error = pthread_attr_setsigmask_np(&attributes, &all);
    if (error == 0)
        error = pthread_create(record->suspension.thread().pthreadSlot(), &attributes, threadMain,
                               record);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        // No handle names the record, and no thread runs on it.
        destroy(record);
        return nullptr;
    }
    return record;
}

}  // namespace

bool lookUpThread(HANDLE handle, ThreadLook &look)
{
    RecordRef record = handles.find(handle);
    if (!record)
        return false;
    const SuspendableThread &thread = record->suspension.thread();
    look = {thread.state(), thread.tid()};
    return true;
}

}  // namespace win32_posix

using win32_posix::handles;

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD dwCreationFlags, LPDWORD lpThreadId)
{
    using namespace win32_posix;
    if ((dwCreationFlags & ~kKnownCreationFlags) != 0 || lpStartAddress == nullptr)
        return nullptr;
    const ThreadSetUp &setUp = setUpThreads();
    if (!setUp.ready)
        return nullptr;
    const SIZE_T stackSize =
        stackReservation(dwStackSize, (dwCreationFlags & STACK_SIZE_PARAM_IS_A_RESERVATION) != 0,
                         setUp.defaultReservation);
    if (stackSize == 0)
        return nullptr;

    ThreadRecord *record = nullptr;
    {
        // The record's allocation, the attributes and pthread_create all take
        // the C library's locks.
        const DeferSuspension zone;
        record = startThread(lpStartAddress, lpParameter, dwCreationFlags, stackSize);
    }
    if (record == nullptr)
        return nullptr;
    // Entered only now, so that a handle that is looked up always names a
    // thread that exists or existed.
    const HANDLE handle = handles.add(record);
    traceCreation(*record, handle, dwCreationFlags);
    if (lpThreadId != nullptr)
        *lpThreadId = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(handle));
    return handle;
}

namespace win32_posix {
namespace {

// A SuspendThread or ResumeThread call on the timeline: an instant with the
// handle and the previous count (-1 where refused) on the caller's track.
void traceCountCall(const char *call, HANDLE handle, DWORD previous) noexcept
{
    if (!trace::mayBeOn())
        return;
    trace::instant(call,
                   trace::Args()
                       .pointer("handle", handle)
                       .number("previous count", previous == kRefusedCount ? -1LL : previous));
}

DWORD refuseCountCall(const char *call, HANDLE handle) noexcept
{
    traceCountCall(call, handle, kRefusedCount);
    return kRefusedCount;
}

// The Suspended slice on the target's track runs from the stop to the resume,
// and nested and crossing suspensions make one slice: it begins with the
// first suspension that finds the thread standing and no slice open, and ends
// with the resume that brings the count to zero. Both are written under the
// target's count lock, which orders them with the count's changes: a slice
// begins only while the thread stands, and ends before it can go on. A
// thread that suspends itself is recorded before it parks, and writes nothing
// more until it is resumed.
void traceSuspension(ThreadRecord &record, HANDLE handle, const Suspension &suspension) noexcept
    REQUIRES(record.suspension.countLock())
{
    traceCountCall("SuspendThread", handle, suspension.previous);
    if (record.suspendedSliceOpen || !record.suspension.stands(suspension))
        return;
    record.suspendedSliceOpen = true;
    if (const pid_t tid = record.suspension.thread().tid(); tid != 0)
        trace::beginOn(tid, "Suspended");
}

void traceResumption(ThreadRecord &record, HANDLE handle) noexcept
    REQUIRES(record.suspension.countLock())
{
    const DWORD previous = record.suspension.count();
    traceCountCall("ResumeThread", handle, previous);
    if (previous != 1 || !record.suspendedSliceOpen)
        return;
    record.suspendedSliceOpen = false;
    if (const pid_t tid = record.suspension.thread().tid(); tid != 0)
        trace::endOn(tid, "Suspended");
}

}  // namespace
}  // namespace win32_posix

DWORD WINAPI SuspendThread(HANDLE hThread)
{
    using namespace win32_posix;
    RecordRef target = handles.find(hThread);
    if (!target)
        return refuseCountCall("SuspendThread", hThread);
    ThreadRecord &record = *target.get();
    const Suspension result = record.suspension.suspend();
    {
        const ZonedLock lock(record.suspension.countLock());
        traceSuspension(record, hThread, result);
    }
    if (result.stop == Stop::pending && record.suspension.thread().isCallingThread())
        record.suspension.thread().stopIfSuspended();
    return result.previous;
}

DWORD WINAPI ResumeThread(HANDLE hThread)
{
    using namespace win32_posix;
    RecordRef target = handles.find(hThread);
    if (!target)
        return refuseCountCall("ResumeThread", hThread);
    ThreadRecord &record = *target.get();
    const ZonedLock lock(record.suspension.countLock());
    traceResumption(record, hThread);
    return record.suspension.resume();
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    using namespace win32_posix;
    trace::begin("WaitForSingleObject",
                 trace::Args()
                     .pointer("handle", hHandle)
                     .number("milliseconds", dwMilliseconds == INFINITE ? -1LL : dwMilliseconds));
    RecordRef target = handles.find(hHandle);
    const DWORD result = !target ? WAIT_FAILED
                         : target->suspension.waitForEnd(Deadline::after(dwMilliseconds))
                             ? WAIT_OBJECT_0
                             : WAIT_TIMEOUT;
    trace::end("WaitForSingleObject");
    return result;
}

BOOL WINAPI CloseHandle(HANDLE hObject)
{
    win32_posix::ThreadRecord *record = handles.remove(hObject);
    win32_posix::trace::instant(
        "CloseHandle",
        win32_posix::trace::Args().pointer("handle", hObject).flag("closed", record != nullptr));
    if (record == nullptr)
        return FALSE;
    win32_posix::release(record);
    return TRUE;
}

void WINAPI Sleep(DWORD dwMilliseconds)
{
    using namespace win32_posix;
    // Sleep(0) gives up the rest of the time slice, as on Windows.
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    // Nothing wakes this word: the thread sleeps to the deadline, and as a
    // layer wait it can be suspended without a signal.
    trace::begin("Sleep", trace::Args().number("milliseconds", dwMilliseconds));
    const std::atomic<std::uint32_t> nothing{0};
    const Deadline deadline = Deadline::after(dwMilliseconds);
    while (!deadline.passed())
        suspendableWait(nothing, 0, deadline);
    trace::end("Sleep");
}

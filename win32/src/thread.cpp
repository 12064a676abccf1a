// Threads, handles and suspension. A thread handle is a number that a small
// table maps to the thread's record, so a closed or made-up handle is refused
// instead of being dereferenced.
//
// POSIX has no way to stop another thread, so suspension is built from two
// halves. A thread inside one of the layer's waits has marked itself waiting
// and stops by itself before it goes on (see suspendableWait); a
// thread running its own code is sent a real-time signal that the layer owns,
// whose handler stops it. Stopping means parking on the thread's state word
// until ResumeThread brings its count back to zero, after telling the
// suspenders, who wait for that, that it has stopped.
#include "layer.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <new>

namespace win32_posix {

constinit thread_local ThreadSelf tlsSelf{};

namespace {

using State = std::uint32_t;

constexpr State countOf(State state)
{
    return state & ThreadRecord::kCountMask;
}

int suspendSignal()
{
    return SIGRTMIN + 3;
}

sigset_t suspendSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, suspendSignal());
    return set;
}

// Runs on the thread itself: if its count is above zero it parks until the
// count is back at zero. Only atomics and futex calls are used, so the signal
// handler may call it.
void park(ThreadRecord &self)
{
    State state = self.state.load();
    do {
        if (countOf(state) == 0)
            return;  // resumed before it got here
    } while (!self.state.compare_exchange_weak(state, (state & ~ThreadRecord::kWaiting) | ThreadRecord::kParked));
    self.stateChanged.wakeAll();
    for (;;) {
        state = self.state.load();
        if (countOf(state) == 0) {
            if (self.state.compare_exchange_weak(state, state & ~ThreadRecord::kParked))
                return;
            continue;
        }
        futexWait(self.state, state, Deadline::never());
    }
}

void onSuspendSignal(int)
{
    const int savedErrno = errno;
    ThreadSelf &self = tlsSelf;
    if (self.record != nullptr) {
        // A thread that is waiting or parked already stops by itself; a
        // signal sent before it got there may arrive late and is ignored.
        const State state = self.record->state.load();
        if (self.deferDepth > 0)
            self.stopDeferred = true;
        else if ((state & (ThreadRecord::kWaiting | ThreadRecord::kParked)) == 0)
            park(*self.record);
    }
    errno = savedErrno;
}

bool installSuspendHandler()
{
    struct sigaction action {};
    action.sa_handler = onSuspendSignal;
    // Restarting keeps a suspension invisible to the system calls that the
    // suspended thread's own code was in, as it is on Windows.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    return sigaction(suspendSignal(), &action, nullptr) == 0;
}

void release(ThreadRecord *record)
{
    if (record->references.fetch_sub(1) == 1)
        delete record;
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
    ThreadRecord &operator*() const { return *record_; }

private:
    ThreadRecord *record_;
};

// Maps handle values to records. The records are their own list nodes, so
// nothing is allocated while the lock is held: a thread that is suspended
// inside malloc can never keep a resumer out of the table.
class HandleTable {
public:
    HANDLE add(ThreadRecord *record)
    {
        DeferSuspension zone;
        std::lock_guard<std::mutex> lock(mutex_);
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
        DeferSuspension zone;
        std::lock_guard<std::mutex> lock(mutex_);
        ThreadRecord *record = *link(reinterpret_cast<std::uintptr_t>(handle));
        if (record != nullptr)
            record->references.fetch_add(1);
        return RecordRef(record);
    }

    // Takes the record out of the table; the caller inherits its reference.
    ThreadRecord *remove(HANDLE handle)
    {
        DeferSuspension zone;
        std::lock_guard<std::mutex> lock(mutex_);
        ThreadRecord **at = link(reinterpret_cast<std::uintptr_t>(handle));
        ThreadRecord *record = *at;
        if (record != nullptr)
            *at = record->nextInBucket;
        return record;
    }

private:
    ThreadRecord *&bucket(std::uintptr_t handle) { return buckets_[(handle / 4) % buckets_.size()]; }

    ThreadRecord **link(std::uintptr_t handle)
    {
        ThreadRecord **at = &bucket(handle);
        while (*at != nullptr && (*at)->handle != handle)
            at = &(*at)->nextInBucket;
        return at;
    }

    std::mutex mutex_;
    std::uintptr_t nextHandle_ = 0;
    std::array<ThreadRecord *, 64> buckets_{};
};

// Never destroyed: detached threads may still use it while the process exits.
HandleTable &handles()
{
    static HandleTable *table = new HandleTable;
    return *table;
}

// Sets flag in the thread's state once its suspend count is zero, parking
// until then, so that a suspended thread neither starts a wait nor ends.
void markWhenNotSuspended(ThreadRecord &self, State flag)
{
    State state = self.state.load();
    for (;;) {
        if (countOf(state) > 0) {
            park(self);
            state = self.state.load();
        } else if (self.state.compare_exchange_weak(state, state | flag)) {
            return;
        }
    }
}

// Marks the thread ended, which it may do only while nobody has it
// suspended: a suspended thread does not run on, not even to its end.
void finishThread(ThreadRecord &self)
{
    // No suspend signal may reach this thread once its record can be freed.
    const sigset_t suspend = suspendSignalSet();
    pthread_sigmask(SIG_BLOCK, &suspend, nullptr);

    markWhenNotSuspended(self, ThreadRecord::kEnded);
    self.stateChanged.wakeAll();
    tlsSelf = ThreadSelf{};
    release(&self);
}

void *threadMain(void *argument)
{
    auto *record = static_cast<ThreadRecord *>(argument);
    // The thread starts with the suspend signal blocked (see CreateThread):
    // a handler that ran before this line could not find the record, and a
    // suspension that early would be lost. A pending one arrives now.
    tlsSelf.record = record;
    const sigset_t suspend = suspendSignalSet();
    pthread_sigmask(SIG_UNBLOCK, &suspend, nullptr);
    record->routine(record->argument);
    finishThread(*record);
    return nullptr;
}

}  // namespace

bool threadIsWaiting(HANDLE thread)
{
    RecordRef record = handles().find(thread);
    return record && (record->state.load() & ThreadRecord::kWaiting) != 0;
}

void suspendableWait(const std::atomic<std::uint32_t> &word, std::uint32_t seen, const Deadline &deadline)
{
    ThreadRecord *self = tlsSelf.record;
    if (self == nullptr) {
        futexWait(word, seen, deadline);  // not started by the layer, so nobody can suspend it
        return;
    }
    markWhenNotSuspended(*self, ThreadRecord::kWaiting);
    futexWait(word, seen, deadline);
    State state = self->state.load();
    for (;;) {
        if (countOf(state) > 0) {
            // The wake-up that ended this sleep may have been the only one:
            // hand it on, so that the other waiters do not sleep on in front
            // of a free section. At worst another sleeper looks once for
            // nothing.
            futexWake(word, 1);
            park(*self);
            state = self->state.load();
        } else if (self->state.compare_exchange_weak(state, state & ~ThreadRecord::kWaiting)) {
            return;
        }
    }
}

DeferSuspension::DeferSuspension() noexcept
{
    ++tlsSelf.deferDepth;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

DeferSuspension::~DeferSuspension()
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (--tlsSelf.deferDepth == 0 && tlsSelf.stopDeferred) {
        tlsSelf.stopDeferred = false;
        park(*tlsSelf.record);
    }
}

}  // namespace win32_posix

using win32_posix::ThreadRecord;

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD,
                           LPDWORD lpThreadId)
{
    using namespace win32_posix;
    static const bool handlerInstalled = installSuspendHandler();
    if (!handlerInstalled)
        return nullptr;

    auto *record = new (std::nothrow) ThreadRecord(lpStartAddress, lpParameter);
    if (record == nullptr)
        return nullptr;
    const HANDLE handle = handles().add(record);

    // Threads are detached: their handles, not joins, say when they are done.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    int error = 0;
    if (dwStackSize != 0)
        error = pthread_attr_setstacksize(&attributes, dwStackSize);
    if (error == 0) {
        // Not to be stopped while inside pthread_create, which holds the C
        // library's own locks.
        DeferSuspension zone;
        // The new thread inherits this mask, and unblocks the signal once it
        // knows its record.
        const sigset_t suspend = suspendSignalSet();
        sigset_t previousMask;
        pthread_sigmask(SIG_BLOCK, &suspend, &previousMask);
        error = pthread_create(&record->thread, &attributes, threadMain, record);
        pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    }
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        handles().remove(handle);
        delete record;
        return nullptr;
    }
    if (lpThreadId != nullptr)
        *lpThreadId = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(handle));
    return handle;
}

DWORD WINAPI SuspendThread(HANDLE hThread)
{
    using namespace win32_posix;
    RecordRef target = handles().find(hThread);
    if (!target)
        return static_cast<DWORD>(-1);

    State state = target->state.load();
    do {
        if ((state & ThreadRecord::kEnded) != 0 || countOf(state) == MAXIMUM_SUSPEND_COUNT)
            return static_cast<DWORD>(-1);
    } while (!target->state.compare_exchange_weak(state, state + 1));
    const DWORD previous = countOf(state);

    // A parked thread stays parked while its count is above zero, and a
    // waiting one parks before it goes on.
    if ((state & (ThreadRecord::kParked | ThreadRecord::kWaiting)) != 0)
        return previous;
    if (&*target == tlsSelf.record) {
        park(*target);
        return previous;
    }
    // The thread cannot end while its count is above zero, so it is still
    // there to receive the signal. Later suspenders wait for the same stop.
    if (previous == 0)
        pthread_kill(target->thread, suspendSignal());
    // Wait until it has stopped, unless a resume has cancelled the request.
    target->stateChanged.waitUntil(
        [&] {
            const State now = target->state.load();
            return (now & (ThreadRecord::kParked | ThreadRecord::kEnded)) != 0 || countOf(now) == 0;
        },
        Deadline::never());
    return previous;
}

DWORD WINAPI ResumeThread(HANDLE hThread)
{
    using namespace win32_posix;
    RecordRef target = handles().find(hThread);
    if (!target)
        return static_cast<DWORD>(-1);

    State state = target->state.load();
    do {
        if (countOf(state) == 0)
            return 0;
    } while (!target->state.compare_exchange_weak(state, state - 1));
    const DWORD previous = countOf(state);
    if (previous == 1) {
        if ((state & ThreadRecord::kParked) != 0)
            futexWake(target->state, 1);
        // A suspender may still be waiting for a stop that is now off.
        target->stateChanged.wakeAll();
    }
    return previous;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    using namespace win32_posix;
    RecordRef target = handles().find(hHandle);
    if (!target)
        return WAIT_FAILED;
    const bool ended = target->stateChanged.waitUntil(
        [&] { return (target->state.load() & ThreadRecord::kEnded) != 0; },
        Deadline::after(dwMilliseconds));
    return ended ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL WINAPI CloseHandle(HANDLE hObject)
{
    ThreadRecord *record = win32_posix::handles().remove(hObject);
    if (record == nullptr)
        return FALSE;
    win32_posix::release(record);
    return TRUE;
}

// Suspension: how SuspendThread and ResumeThread are built on POSIX.
//
// Why two halves
// ---------------
// Win32 can stop any thread of the process wherever it is. POSIX has no call
// that stops another thread; a thread can only be made to stop itself. So
// there are two ways a thread comes to stop:
//
//  - A thread inside one of the layer's own waits (a section it cannot have
//    yet, Sleep, WaitForSingleObject, or a suspender waiting for its target)
//    stops by itself. Before it sleeps it marks itself waiting in its state
//    word, and before it goes on it looks at its suspend count and parks if
//    the count is above zero. Raising the count is all that suspending such a
//    thread takes: no signal, no handshake. The program's own suspension, of a
//    thread waiting for a section, is this case.
//  - A thread running its own code is sent the layer's suspend signal. The
//    handler parks the thread on its state word until the count is back at
//    zero.
//
// Parking is a futex wait on the state word; ResumeThread wakes it when it
// brings the count to zero.
//
// The state word
// --------------
// One 32-bit word holds the count and the flags, so that the compare-and-swap
// that raises the count also tells the suspender, in the same step, where the
// thread is:
//
//   bits 0-7   the suspend count, 0 to MAXIMUM_SUSPEND_COUNT.
//   Waiting    inside a layer wait. It parks by itself before it goes on, so a
//              suspender sends no signal; a signal that arrives anyway (sent
//              before the thread got there) is ignored.
//   OutsideRoutine  the thread has not yet begun its routine, or has finished
//              all of its exit work. Either way it checks its count before it
//              goes on, so it too needs no signal. CREATE_SUSPENDED is a thread
//              born with a count of 1 and this flag.
//   StopDeferred  a suspend signal arrived inside a deferral zone (below). The
//              thread parks as it closes the zone; the suspender has been told.
//   Parked     stopped on the state word until the count is back at zero.
//   Ended      the thread's exit work is over; its handle is signalled.
//   Napping    set beside Waiting while the wait is a section's nap, which
//              ends by itself within a millisecond, not when somebody wakes
//              it. Only tests look at it: a thread they see waiting must
//              stay waiting, so that suspending it takes no signal.
//
// Waiting, OutsideRoutine and StopDeferred may be set only while the count is
// zero (or, for StopDeferred, by the handler itself), and a thread clears them
// only through a compare-and-swap that fails if the count has moved. So a
// suspender that sees one of them after raising the count knows the thread
// will look at the count before it runs any more of its own code.
//
// What SuspendThread waits for
// ----------------------------
// Win32's own contract is asynchronous: the count is raised and the thread
// stops as soon as it can. The layer returns only once the thread has
// stopped, where that is prompt, because callers of a suspension usually go
// on to look at what the thread was doing:
//
//  - a waiting or not yet started thread: at once, because it cannot run any
//    of its own code before it parks;
//  - a running thread: once its handler has parked it.
//
// Where the stop cannot come promptly, SuspendThread returns with the count
// raised and the stop pending, and the thread stops as soon as it can:
//
//  - inside a deferral zone: once the handler has noted the stop (it parks as
//    it closes the zone);
//  - with the signal blocked by the thread's own code (a common worker idiom):
//    once the suspender has seen that in the kernel's account of the thread
//    (/proc/self/task/<tid>/status). The kernel keeps the signal pending, so
//    the thread parks when it unblocks it;
//  - for anything the layer cannot see (a sanitizer's runtime holding the
//    signal back, say), after kPromptStopMs.
//
// Where the signal cannot be sent at all (its disposition is no longer the
// layer's, or the kernel cannot queue it: RLIMIT_SIGPENDING), the count is
// lowered again and SuspendThread returns (DWORD)-1.
//
// What is deferred, and why
// -------------------------
// A thread stopped while it holds a lock blocks whoever needs that lock next,
// as on Windows. The layer must not be that lock-holder itself: its handle
// table's lock, and pthread_create (which takes the C library's own locks),
// run inside DeferSuspension zones. A signal inside a zone only sets
// StopDeferred; the stop happens when the outermost zone closes. Without the
// zones a suspender could stop a thread that holds the handle table's lock
// and then wait for ever in its own ResumeThread.
//
// Why this signal
// ---------------
// The standard signals all have meanings that programs rely on (SIGUSR1 and
// SIGUSR2 are the program's own). Real-time signals have none, and are queued
// rather than merged. glibc keeps the two below SIGRTMIN for itself, and
// programs that use a real-time signal most often take SIGRTMIN or the one
// after it, so the layer takes SIGRTMIN+3. It installs its handler when the
// first thread is created, replacing any handler the program had for it. The
// handler runs with SA_RESTART, so that a suspension does not make read,
// write, waits on locks and the like fail with EINTR.
//
// Known limits
// ------------
//  - After a suspension that stopped a thread blocked in a system call that
//    signals interrupt and that is never restarted (nanosleep, usleep, poll,
//    select, epoll_wait, sem_timedwait and their kin; see signal(7)), that call
//    returns early with EINTR. Sleep and std::this_thread::sleep_for do not:
//    the first is a layer wait, the second loops on EINTR.
//  - A thread suspended inside the C library while it holds one of its locks
//    (a stdio stream's, the allocator's) blocks whoever needs that lock next,
//    as a thread suspended inside the Windows heap does.
//  - The layer owns SIGRTMIN+3, as above.
//  - Under ThreadSanitizer, a thread blocked in a system call or a lock of its
//    own stops only when that call returns, because the sanitizer holds the
//    signal back until then.
//  - Under qemu-i386, a thread that returns from a signal handler goes on with
//    another thread's thread-local storage (qemu reloads the TLS segment from
//    a table that all threads share), so suspending threads that run their own
//    code is unreliable there. Waiting threads need no signal and are fine.
#include "suspension.h"
#include "trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace win32_posix {

constinit thread_local ThreadSelf tlsSelf{};

namespace {

using State = std::uint32_t;
using T = SuspendableThread;

// How long a suspender waits for a stop before it asks the kernel whether the
// target has blocked the signal, and how long it waits in all before it
// leaves the stop pending. A running thread stops within microseconds of the
// signal; these only bound what the layer cannot see.
constexpr DWORD kBlockedCheckMs = 10;
constexpr DWORD kPromptStopMs = 1000;

constexpr State countOf(State state)
{
    return state & T::kCountMask;
}

}  // namespace

// The machinery that works on a thread's private state. A struct of static
// functions rather than members, so that the signal handler can call it.
struct SuspensionInternals {
    // Runs on the thread itself: if its count is above zero it parks until
    // the count is back at zero. Only atomics and futex calls are used, so
    // the signal handler may call it.
    static void park(T &self) noexcept
    {
        State state = self.state_.load();
        do {
            if (countOf(state) == 0)
                return;  // resumed before it got here
        } while (!self.state_.compare_exchange_weak(state, state | T::kParked));
        self.stateChanged_.wakeAll();
        for (;;) {
            state = self.state_.load();
            if (countOf(state) == 0) {
                if (self.state_.compare_exchange_weak(state, state & ~T::kParked))
                    return;
                continue;
            }
            futexWait(self.state_, state, Deadline::never());
        }
    }

    // Sets and clears flags once the count is zero, parking until then, so
    // that a flag that lets suspenders skip the signal is never set, nor one
    // that they relied on cleared, behind a suspension's back.
    static void settle(T &self, State set, State clear) noexcept
    {
        State state = self.state_.load();
        for (;;) {
            if (countOf(state) > 0) {
                park(self);
                state = self.state_.load();
            } else if (self.state_.compare_exchange_weak(state, (state | set) & ~clear)) {
                return;
            }
        }
    }

    static void onSignal(int) noexcept
    {
        const int savedErrno = errno;
        ThreadSelf &self = tlsSelf;
        if (self.thread != nullptr) {
            T &thread = *self.thread;
            const State state = thread.state_.load();
            if ((state & (T::kStopsByItself | T::kParked)) != 0 || countOf(state) == 0) {
                // It stops by itself, is stopped, or was resumed before the
                // signal arrived: nothing to do.
            } else if (self.deferDepth > 0) {
                thread.state_.fetch_or(T::kStopDeferred);
                thread.stateChanged_.wakeAll();
            } else {
                park(thread);
            }
        }
        errno = savedErrno;
    }

    // Whether the handler in place for the suspend signal is still the
    // layer's; the program may have replaced it since.
    static bool signalIsOurs() noexcept
    {
        struct sigaction current {};
        if (sigaction(suspendSignal(), nullptr, &current) != 0)
            return false;
        return (current.sa_flags & SA_SIGINFO) == 0 &&
               current.sa_handler == &SuspensionInternals::onSignal;
    }

    // Whether the kernel says the thread has the suspend signal blocked. Reads
    // /proc with plain system calls into a stack buffer: the suspender must
    // not allocate, since the thread it suspended may hold the allocator's
    // lock.
    static bool signalBlockedBy(pid_t tid) noexcept
    {
        if (tid == 0)
            return true;  // not started: it starts with the signal blocked
        char path[64] = "/proc/self/task/";
        char digits[16];
        int length = 0;
        for (unsigned value = static_cast<unsigned>(tid); value != 0; value /= 10)
            digits[length++] = static_cast<char>('0' + value % 10);
        std::size_t at = std::strlen(path);
        while (length > 0)
            path[at++] = digits[--length];
        std::memcpy(path + at, "/status", sizeof "/status");

        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        char text[4096];
        std::size_t size = 0;
        for (ssize_t n;
             size < sizeof text - 1 && (n = read(fd, text + size, sizeof text - 1 - size)) > 0;)
            size += static_cast<std::size_t>(n);
        close(fd);
        text[size] = '\0';

        const char *field = std::strstr(text, "\nSigBlk:");
        if (field == nullptr)
            return false;
        field += std::strlen("\nSigBlk:");
        while (*field == ' ' || *field == '\t')
            ++field;
        // A 64-bit mask in hex, most significant digit first; signal n is bit n-1.
        const char *end = field;
        while ((*end >= '0' && *end <= '9') || (*end >= 'a' && *end <= 'f'))
            ++end;
        const int bit = suspendSignal() - 1;
        const char *digit = end - 1 - bit / 4;
        if (digit < field)
            return false;
        const int value = *digit <= '9' ? *digit - '0' : *digit - 'a' + 10;
        return (value >> (bit % 4) & 1) != 0;
    }

    // Clears Waiting, parking first while the count is above zero. The
    // wake-up that ended the sleep may have been the only one (a section's
    // release wakes one waiter): a thread that parks hands it on, so that the
    // others do not sleep on in front of a free section. At worst another
    // sleeper looks once for nothing. A napper was never woken, so it has
    // nothing to hand on.
    static void leaveWait(T &self, const std::atomic<std::uint32_t> &word,
                          bool mayHoldTheOnlyWake) noexcept
    {
        State state = self.state_.load();
        for (;;) {
            if (countOf(state) > 0) {
                if (mayHoldTheOnlyWake)
                    futexWake(word, 1);
                park(self);
                state = self.state_.load();
            } else if (self.state_.compare_exchange_weak(state,
                                                         state & ~(T::kWaiting | T::kNapping))) {
                return;
            }
        }
    }

    static void undoRaise(T &target) noexcept
    {
        State state = target.state_.load();
        do {
            if (countOf(state) == 0)
                break;  // a resume already took it back
        } while (!target.state_.compare_exchange_weak(state, state - 1));
        target.stateChanged_.wakeAll();
    }

    static void awaitStop(T &target)
    {
        const auto stopped = [&] {
            const State now = target.state_.load();
            return (now & (T::kParked | T::kEnded | T::kStopDeferred)) != 0 || countOf(now) == 0;
        };
        const Deadline giveUp = Deadline::after(kPromptStopMs);
        while (!target.stateChanged_.waitUntil(stopped, Deadline::after(kBlockedCheckMs))) {
            if (giveUp.passed() || signalBlockedBy(target.tid()))
                return;  // the stop stays pending
        }
    }
};

namespace {

using I = SuspensionInternals;

}  // namespace

int suspendSignal() noexcept
{
    return SIGRTMIN + 3;
}

// The suspend signal alone, for a thread to let in once it knows its record.
static sigset_t suspendSignalSet() noexcept
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, suspendSignal());
    return set;
}

bool installSuspendSignal() noexcept
{
    struct sigaction action {};
    action.sa_handler = &SuspensionInternals::onSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    return sigaction(suspendSignal(), &action, nullptr) == 0;
}

void EventCount::sleep(std::uint32_t seen, const Deadline &deadline)
{
    suspendableWait(sequence_, seen, deadline);
}

void EventCount::wakeAll() noexcept
{
    sequence_.fetch_add(1);
    if (sleepers_.load() > 0)
        futexWake(sequence_, INT_MAX);
}

SuspendableThread::SuspendableThread(bool startSuspended) noexcept
    : state_(kOutsideRoutine | (startSuspended ? 1u : 0u))
{
}

void SuspendableThread::enterRoutine() noexcept
{
    tlsSelf.thread = this;
    tid_.store(gettid());
    // Signals may come in now: while OutsideRoutine is set, the handler
    // leaves the thread alone, and nobody sends one.
    const sigset_t suspend = suspendSignalSet();
    pthread_sigmask(SIG_UNBLOCK, &suspend, nullptr);
    I::settle(*this, 0, kOutsideRoutine);
}

void SuspendableThread::finish() noexcept
{
    // A suspended thread does not run on, not even to its end. Once
    // OutsideRoutine is set nobody signals the thread any more, and a late
    // signal finds tlsSelf empty, so the record may be freed afterwards.
    I::settle(*this, kOutsideRoutine, 0);
    I::settle(*this, kEnded, 0);
    tlsSelf.thread = nullptr;
    stateChanged_.wakeAll();
}

void traceCountChange(const char *call, HANDLE handle, DWORD previous) noexcept
{
    trace::instant(call,
                   trace::Args()
                       .pointer("handle", handle)
                       .number("previous count", previous == kRefusedCount ? -1LL : previous));
}

DWORD SuspendableThread::suspend(HANDLE handle) noexcept
{
    State state = state_.load();
    do {
        if ((state & kEnded) != 0 || countOf(state) == MAXIMUM_SUSPEND_COUNT) {
            traceCountChange("SuspendThread", handle, kRefusedCount);
            return kRefusedCount;
        }
    } while (!state_.compare_exchange_weak(state, state + 1));
    const DWORD previous = countOf(state);

    // The timeline shows a suspension on the thread's own track, from the
    // stop (or, where it is pending, from this call's return) to the resume.
    const auto traceStop = [&] {
        traceCountChange("SuspendThread", handle, previous);
        if (previous == 0 && tid() != 0)
            trace::beginOn(tid(), "Suspended");
    };
    if ((state & (kParked | kStopsByItself)) != 0) {
        traceStop();
        return previous;
    }
    if (tlsSelf.thread == this) {
        traceStop();
        I::park(*this);
        return previous;
    }
    // The thread cannot end while its count is above zero, so it is still
    // there to receive the signal. A later suspender waits for the same stop.
    if (previous == 0 && !(I::signalIsOurs() && pthread_kill(thread_, suspendSignal()) == 0)) {
        I::undoRaise(*this);
        traceCountChange("SuspendThread", handle, kRefusedCount);
        return kRefusedCount;
    }
    I::awaitStop(*this);
    traceStop();
    return previous;
}

DWORD SuspendableThread::resume(HANDLE handle) noexcept
{
    State state = state_.load();
    do {
        if (countOf(state) == 0) {
            traceCountChange("ResumeThread", handle, 0);
            return 0;
        }
    } while (!state_.compare_exchange_weak(state, state - 1));
    const DWORD previous = countOf(state);
    // Before the thread can run again, so that its own events come after.
    traceCountChange("ResumeThread", handle, previous);
    if (previous == 1) {
        if (tid() != 0)
            trace::endOn(tid(), "Suspended");
        if ((state & kParked) != 0)
            futexWake(state_, 1);
        // A suspender may still be waiting for a stop that is now off.
        stateChanged_.wakeAll();
    }
    return previous;
}

bool SuspendableThread::waitForEnd(const Deadline &deadline)
{
    return stateChanged_.waitUntil([&] { return (state_.load() & kEnded) != 0; }, deadline);
}

namespace {

enum class Sleeper { waiter, napper };

void sleepAtSuspensionPoint(const std::atomic<std::uint32_t> &word, std::uint32_t seen,
                            const Deadline &deadline, Sleeper sleeper)
{
    const auto sleep = sleeper == Sleeper::waiter ? futexWait : futexNap;
    T *self = tlsSelf.thread;
    if (self == nullptr) {
        sleep(word, seen, deadline);  // not started by the layer, so nobody can suspend it
        return;
    }
    I::settle(*self, sleeper == Sleeper::napper ? T::kWaiting | T::kNapping : T::kWaiting, 0);
    sleep(word, seen, deadline);
    I::leaveWait(*self, word, sleeper == Sleeper::waiter);
}

}  // namespace

void suspendableWait(const std::atomic<std::uint32_t> &word, std::uint32_t seen,
                     const Deadline &deadline)
{
    sleepAtSuspensionPoint(word, seen, deadline, Sleeper::waiter);
}

void suspendableNap(const std::atomic<std::uint32_t> &word, std::uint32_t seen,
                    const Deadline &deadline)
{
    sleepAtSuspensionPoint(word, seen, deadline, Sleeper::napper);
}

DeferSuspension::DeferSuspension() noexcept
{
    ++tlsSelf.deferDepth;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

DeferSuspension::~DeferSuspension()
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    T *self = tlsSelf.thread;
    if (--tlsSelf.deferDepth == 0 && self != nullptr && (self->state() & T::kStopDeferred) != 0)
        I::settle(*self, 0, T::kStopDeferred);
}

}  // namespace win32_posix

// Threads and their handles: creation, suspension counts, stopping a thread
// wherever it is, waits on a thread's end, and Sleep.
#include "support.h"
#include "win32_posix_test_hooks.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using test::Clock;
using test::elapsedMs;
using test::eventually;
using test::kRefused;
using test::TestThread;

std::atomic<LPVOID> seenArgument{nullptr};

DWORD WINAPI recordArgument(LPVOID argument)
{
    seenArgument = argument;
    return 0;
}

// The routine runs while its creator only watches for it, calling nothing of
// the layer's that could start it late: no wait, no resume.
TEST(CreateThread, StartsTheRoutineAtOnceWithItsArgument)
{
    int marker = 0;
    DWORD id = 0;
    seenArgument = nullptr;
    HANDLE thread = CreateThread(nullptr, 0, recordArgument, &marker, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(eventually([&] { return seenArgument.load() != nullptr; }))
        << "the routine had not run while its creator watched";
    EXPECT_EQ(seenArgument, &marker);
    EXPECT_EQ(WaitForSingleObject(thread, test::kPatienceMs), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(thread));
}

// A reservation as large as the whole address space, less two of Windows'
// 64 KiB units so that rounding it cannot overflow: the layer takes it, and
// pthread_create fails, since no address space has room for that stack.
const SIZE_T kUnmappableReservation = (SIZE_MAX - 0x1FFFF) & ~SIZE_T{0xFFFF};

HANDLE createUnmappable()
{
    return CreateThread(nullptr, kUnmappableReservation, test::returnAtOnce, nullptr,
                        STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
}

TEST(CreateThread, ReturnsNullWhenTheThreadCannotBeStarted)
{
    EXPECT_EQ(createUnmappable(), nullptr);
}

std::atomic<int> routineRuns{0};

DWORD WINAPI countRun(LPVOID)
{
    routineRuns.fetch_add(1);
    return 0;
}

struct CreationCase {
    const char *name;
    DWORD flags;
    bool created;
    bool startsSuspended;
};

class CreationFlags : public ::testing::TestWithParam<CreationCase> {};

TEST_P(CreationFlags, AreHonouredOrRefused)
{
    const CreationCase c = GetParam();
    routineRuns = 0;
    HANDLE thread = CreateThread(nullptr, 0, countRun, nullptr, c.flags, nullptr);
    if (!c.created) {
        EXPECT_EQ(thread, nullptr);
        Sleep(20);  // room for a thread that should not exist to run
        EXPECT_EQ(routineRuns, 0);
        return;
    }
    ASSERT_NE(thread, nullptr);
    if (c.startsSuspended) {
        Sleep(50);  // room for the routine to run wrongly
        EXPECT_EQ(routineRuns, 0) << "ran before it was resumed";
        EXPECT_EQ(SuspendThread(thread), 1u);
        EXPECT_EQ(ResumeThread(thread), 2u);
        EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
        EXPECT_EQ(ResumeThread(thread), 1u);
    }
    EXPECT_EQ(WaitForSingleObject(thread, test::kPatienceMs), WAIT_OBJECT_0);
    EXPECT_EQ(routineRuns, 1);
    EXPECT_TRUE(CloseHandle(thread));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CreationFlags,
    ::testing::Values(
        CreationCase{"None", 0, true, false},
        CreationCase{"Suspended", CREATE_SUSPENDED, true, true},
        CreationCase{"Reservation", STACK_SIZE_PARAM_IS_A_RESERVATION, true, false},
        CreationCase{"SuspendedReservation", CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION,
                     true, true},
        CreationCase{"UnknownLowBit", 0x1, false, false},
        CreationCase{"UnknownHighBit", 0x80000000u, false, false},
        CreationCase{"SuspendedWithAnUnknownBit", CREATE_SUSPENDED | 0x10, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

// The stack a thread got, as the C library reports it.
std::atomic<SIZE_T> stackOfThread{0};

// Touches about bytes of stack below the caller, a page at a time.
[[gnu::noinline]] int useStack(SIZE_T bytes)
{
    volatile char page[4096];
    page[0] = 1;
    page[sizeof page - 1] = 1;
    return bytes <= sizeof page ? page[0] : useStack(bytes - sizeof page) + page[sizeof page - 1];
}

struct StackCase {
    const char *name;
    SIZE_T size;
    DWORD flags;
    SIZE_T atLeast;        // of stack the thread gets; 0: the default reservation
    bool belowTheDefault;  // a reservation far below the default reservation gets less
    SIZE_T uses;           // of stack the routine then uses
};

// The calling thread's stack, as the C library reports it.
SIZE_T ownStack()
{
    pthread_attr_t attributes;
    SIZE_T size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }
    return size;
}

DWORD WINAPI measureStack(LPVOID uses)
{
    stackOfThread = ownStack();
    return static_cast<DWORD>(useStack(reinterpret_cast<SIZE_T>(uses)) * 0);
}

// The documented default reservation: what a thread that the C library
// starts with its defaults gets, and never less than Windows' 1 MiB.
SIZE_T documentedDefaultReservation()
{
    SIZE_T cLibraryDefault = 0;
    std::thread([&] { cLibraryDefault = ownStack(); }).join();
    return std::max<SIZE_T>(cLibraryDefault, SIZE_T{1} << 20);
}

class StackSize : public ::testing::TestWithParam<StackCase> {};

// dwStackSize is the initial commit: any value leaves a thread at least the
// default reservation, unless the reservation flag makes it the reservation,
// and then the thread gets that, not the default. Only a reservation far
// below the default is bounded by it: the C library may hand a new thread the
// cached stack of an ended one up to four times as large as it asked for, and
// a sanitizer's runtime raises a small stack to a minimum of its own.
TEST_P(StackSize, GivesTheThreadWhatWin32Reserves)
{
    const StackCase c = GetParam();
    stackOfThread = 0;
    HANDLE thread = CreateThread(nullptr, c.size, measureStack, reinterpret_cast<LPVOID>(c.uses),
                                 c.flags, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, test::kPatienceMs), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(thread));
    EXPECT_GE(stackOfThread, c.atLeast != 0 ? c.atLeast : documentedDefaultReservation());
    if (c.belowTheDefault) {
        EXPECT_LT(stackOfThread, documentedDefaultReservation());
    }
}

constexpr SIZE_T kKiB = 1024;
constexpr SIZE_T kMiB = 1024 * kKiB;

INSTANTIATE_TEST_SUITE_P(
    Cases, StackSize,
    ::testing::Values(StackCase{"Default", 0, 0, 0, false, 768 * kKiB},
                      StackCase{"OneByte", 1, 0, 0, false, 768 * kKiB},
                      StackCase{"BelowSixteenKiB", 16 * kKiB - 1, 0, 0, false, 768 * kKiB},
                      StackCase{"SixtyFourKiB", 64 * kKiB, 0, 0, false, 768 * kKiB},
                      StackCase{"CommitAboveTheReservation", 20 * kMiB + 1, 0, 21 * kMiB, false,
                                768 * kKiB},
                      StackCase{"ReservationOfOneByte", 1, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                64 * kKiB, true, 16 * kKiB},
                      StackCase{"ReservationOfTwoMiB", 2 * kMiB, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                2 * kMiB, false, 768 * kKiB}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CreateThread, HandleOutlivesTheThreadUntilClosed)
{
    HANDLE thread = CreateThread(nullptr, 0, test::returnAtOnce, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, test::kPatienceMs), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    EXPECT_EQ(SuspendThread(thread), kRefused) << "an ended thread cannot be suspended";
    EXPECT_EQ(ResumeThread(thread), 0u);
    EXPECT_TRUE(CloseHandle(thread));
    test::expectRefusedByEveryCall(thread);
}

// A handle value names one thread for good: once closed it is refused by
// every call, however many threads come after it, and none of them is given
// it. Were a value handed out again, a caller still holding the closed
// handle would suspend, wait for or close a thread it never created. Each
// new thread is still open while the value before it is tried, and the
// threads outnumber the handle table's buckets many times over.
TEST(ThreadHandle, ValuesAreNeverReused)
{
    constexpr int kThreads = 1000;
    std::set<std::uintptr_t> given;
    HANDLE closed = nullptr;
    for (int t = 0; t < kThreads; ++t) {
        HANDLE thread = CreateThread(nullptr, 0, test::returnAtOnce, nullptr, 0, nullptr);
        ASSERT_NE(thread, nullptr) << "thread " << t;
        ASSERT_TRUE(given.insert(reinterpret_cast<std::uintptr_t>(thread)).second)
            << "thread " << t << " was given the value of an earlier handle";
        if (closed != nullptr) {
            ASSERT_EQ(WaitForSingleObject(closed, 0), WAIT_FAILED)
                << "thread " << t << ": the handle closed before it names a thread again";
        }
        ASSERT_EQ(WaitForSingleObject(thread, test::kPatienceMs), WAIT_OBJECT_0);
        ASSERT_TRUE(CloseHandle(thread));
        closed = thread;
    }
    test::expectRefusedByEveryCall(closed);
}

class InvalidHandle : public ::testing::TestWithParam<std::uintptr_t> {};

TEST_P(InvalidHandle, IsRefusedByEveryCall)
{
    test::expectRefusedByEveryCall(reinterpret_cast<HANDLE>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Values, InvalidHandle,
                         ::testing::Values(std::uintptr_t{0}, ~std::uintptr_t{0},
                                           std::uintptr_t{0x1234567}, std::uintptr_t{0x7ffffff0}),
                         [](const auto &info) { return "Handle" + std::to_string(info.index); });

TEST(SuspendThread, CountsUpToTheMaximumAndResumeCountsDown)
{
    test::BusyThread spinner;
    ASSERT_TRUE(spinner.moves());
    for (DWORD expected = 0; expected < MAXIMUM_SUSPEND_COUNT; ++expected)
        ASSERT_EQ(SuspendThread(spinner.handle()), expected);
    EXPECT_EQ(SuspendThread(spinner.handle()), kRefused) << "past MAXIMUM_SUSPEND_COUNT";
    EXPECT_TRUE(spinner.stands());

    for (DWORD expected = MAXIMUM_SUSPEND_COUNT; expected > 1; --expected)
        ASSERT_EQ(ResumeThread(spinner.handle()), expected);
    EXPECT_TRUE(spinner.stands()) << "running again before the count reached zero";
    EXPECT_EQ(ResumeThread(spinner.handle()), 1u);
    EXPECT_TRUE(spinner.moves());
    EXPECT_EQ(ResumeThread(spinner.handle()), 0u) << "resuming a running thread";
    EXPECT_TRUE(spinner.moves());
}

// Each round the target really runs again before it is suspended, so that
// the call has a running thread to stop, and the target must be stopped the
// moment the call returns, not a moment later.
TEST(SuspendThread, ReturnsOnlyOnceTheTargetHasStopped)
{
    test::BusyThread spinner;
    for (int round = 0; round < 50; ++round) {
        ASSERT_TRUE(spinner.moves()) << "round " << round;
        ASSERT_EQ(SuspendThread(spinner.handle()), 0u);
        EXPECT_TRUE(win32_posix::test_hooks::threadIsParked(spinner.handle())) << "round " << round;
        const long atSuspend = spinner.count();
        std::this_thread::yield();
        ASSERT_EQ(spinner.count(), atSuspend) << "round " << round;
        ASSERT_EQ(ResumeThread(spinner.handle()), 1u);
    }
}

TEST(SuspendThread, CanSuspendTheCallingThread)
{
    std::atomic<HANDLE> self{nullptr};
    std::atomic<DWORD> returned{kRefused};
    std::atomic<bool> through{false};
    TestThread thread([&] {
        ASSERT_TRUE(eventually([&] { return self.load() != nullptr; }));
        returned = SuspendThread(self);
        through = true;
    });
    self = thread.handle();
    // ResumeThread answers 1 only once the thread has suspended itself.
    ASSERT_TRUE(eventually([&] {
        const bool wentOn = through;
        const DWORD previous = ResumeThread(thread.handle());
        if (previous == 1) {
            EXPECT_FALSE(wentOn) << "went on while suspended";
        }
        return previous == 1;
    }));
    EXPECT_TRUE(thread.ends());
    EXPECT_EQ(returned, 0u);
}

// Where a thread may be when it is suspended. Each situation holds the target
// in some call until release() lets it out; a suspended target must not come
// out until it is resumed.
struct Situation {
    virtual ~Situation() = default;
    virtual const char *unsupportedBecause() { return nullptr; }
    virtual void enter() = 0;                    // runs on the target
    virtual bool targetIsIn(HANDLE target) = 0;  // polled until the target is there
    virtual void release() = 0;                  // lets a running target go on
};

struct Running : Situation {
    std::atomic<bool> started{false}, stop{false};
    std::atomic<long> count{0};
    void enter() override
    {
        started = true;
        while (!stop)
            count.fetch_add(1);
    }
    bool targetIsIn(HANDLE) override { return started; }
    void release() override { stop = true; }
};

struct InEnterCriticalSection : Situation {
    CRITICAL_SECTION section;
    InEnterCriticalSection()
    {
        InitializeCriticalSection(&section);
        EnterCriticalSection(&section);
    }
    void enter() override
    {
        EnterCriticalSection(&section);
        LeaveCriticalSection(&section);
    }
    bool targetIsIn(HANDLE target) override
    {
        return win32_posix::test_hooks::threadIsWaiting(target);
    }
    void release() override { LeaveCriticalSection(&section); }
};

struct InSleep : Situation {
    void enter() override { Sleep(100); }
    bool targetIsIn(HANDLE target) override
    {
        return win32_posix::test_hooks::threadIsWaiting(target);
    }
    void release() override {}
};

struct InWaitForSingleObject : Situation {
    std::atomic<bool> stop{false};
    TestThread awaited{[this] { ASSERT_TRUE(eventually([&] { return stop.load(); })); }};
    void enter() override
    {
        EXPECT_EQ(WaitForSingleObject(awaited.handle(), INFINITE), WAIT_OBJECT_0);
    }
    bool targetIsIn(HANDLE target) override
    {
        return win32_posix::test_hooks::threadIsWaiting(target);
    }
    void release() override
    {
        stop = true;
        ASSERT_TRUE(awaited.ends());
    }
};

// A suspension must not disturb the target's own system calls: its read
// goes on, rather than failing with EINTR.
struct InBlockingRead : Situation {
    int fds[2];
    std::atomic<bool> started{false};
    InBlockingRead() { EXPECT_EQ(pipe(fds), 0); }
    const char *unsupportedBecause() override
    {
#if defined(__SANITIZE_THREAD__)
        return "ThreadSanitizer holds a signal back from a thread blocked in read() until the read "
               "returns";
#else
        return nullptr;
#endif
    }
    ~InBlockingRead() override
    {
        close(fds[0]);
        close(fds[1]);
    }
    void enter() override
    {
        started = true;
        char byte = 0;
        EXPECT_EQ(read(fds[0], &byte, 1), 1);
        EXPECT_EQ(byte, 'x');
    }
    bool targetIsIn(HANDLE) override
    {
        return started;
    }
    void release() override
    {
        EXPECT_EQ(write(fds[1], "x", 1), 1);
    }
};

// Inside one of the layer's own locks a suspension only takes note, so that
// the thread never stops holding what a resumer needs; it must stop as it
// lets the lock go, before it runs any more of its own code. Otherwise a
// thread that polls a handle in a loop, and so is nearly always in such a
// zone, would never stop.
struct InsideADeferralZone : Situation {
    std::atomic<bool> inside{false}, leave{false};
    const char *unsupportedBecause() override
    {
        return test::signalsBreakThreadLocalStorage()
                   ? "the zone is found through TLS, which qemu-i386 swaps after a signal"
                   : nullptr;
    }
    void enter() override
    {
        win32_posix::test_hooks::runInsideDeferralZone([this] {
            inside = true;
            while (!leave)
                std::this_thread::yield();
        });
    }
    bool targetIsIn(HANDLE) override { return inside; }
    void release() override { leave = true; }
};

struct SituationCase {
    const char *name;
    std::unique_ptr<Situation> (*make)();
};

template <class S>
std::unique_ptr<Situation> make()
{
    return std::make_unique<S>();
}

class StopsTheTarget : public ::testing::TestWithParam<SituationCase> {};

TEST_P(StopsTheTarget, UntilItIsResumed)
{
    const auto situation = GetParam().make();
    if (const char *reason = situation->unsupportedBecause())
        GTEST_SKIP() << reason;
    std::atomic<bool> through{false};
    TestThread target([&] {
        situation->enter();
        through = true;
    });
    ASSERT_TRUE(eventually([&] { return situation->targetIsIn(target.handle()); }));
    ASSERT_EQ(SuspendThread(target.handle()), 0u);
    situation->release();
    Sleep(150);  // longer than InSleep's sleep: room for the target to go on wrongly
    EXPECT_FALSE(through) << "went on while suspended";
    EXPECT_EQ(ResumeThread(target.handle()), 1u);
    EXPECT_TRUE(target.ends());
    EXPECT_TRUE(through);
}

INSTANTIATE_TEST_SUITE_P(
    Situations, StopsTheTarget,
    ::testing::Values(SituationCase{"Running", make<Running>},
                      SituationCase{"InEnterCriticalSection", make<InEnterCriticalSection>},
                      SituationCase{"InSleep", make<InSleep>},
                      SituationCase{"InWaitForSingleObject", make<InWaitForSingleObject>},
                      SituationCase{"InBlockingRead", make<InBlockingRead>},
                      SituationCase{"InsideADeferralZone", make<InsideADeferralZone>}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SuspendThread, LeavesOtherThreadsUndisturbed)
{
    SKIP_WHERE_SIGNALS_BREAK_TLS();
    test::BusyThread target;
    ASSERT_TRUE(target.moves());
    std::atomic<bool> done{false};
    std::atomic<int> interruptedSleeps{0};
    TestThread bystander([&] {
        while (!done) {
            timespec pause{0, 2'000'000};
            if (nanosleep(&pause, nullptr) != 0)
                ++interruptedSleeps;
        }
    });
    for (int round = 0; round < 200; ++round) {
        ASSERT_EQ(SuspendThread(target.handle()), 0u);
        ASSERT_EQ(ResumeThread(target.handle()), 1u);
    }
    done = true;
    EXPECT_TRUE(bystander.ends());
    EXPECT_EQ(interruptedSleeps, 0);
}

struct SleepCase {
    DWORD sleepMs;
    DWORD suspendedMs;  // how long the sleeper is held once it has started
};

class SuspendedSleeper : public ::testing::TestWithParam<SleepCase> {};

TEST_P(SuspendedSleeper, StillSleepsTheFullTime)
{
    const SleepCase c = GetParam();
    std::atomic<bool> started{false};
    std::atomic<long long> slept{-1};
    TestThread sleeper([&] {
        const auto start = Clock::now();
        started = true;
        Sleep(c.sleepMs);
        slept = elapsedMs(start);
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    ASSERT_EQ(SuspendThread(sleeper.handle()), 0u);
    const auto suspendedAt = Clock::now();
    Sleep(c.suspendedMs);
    // Read the clock before resuming: the sleeper may finish and read its own
    // clock before ResumeThread even returns here, so only the time up to the
    // resume call is time it was certainly held.
    const long long heldMs = elapsedMs(suspendedAt);
    ASSERT_EQ(ResumeThread(sleeper.handle()), 1u);
    ASSERT_TRUE(sleeper.ends());
    EXPECT_GE(slept, c.sleepMs);
    if (c.suspendedMs > c.sleepMs) {
        EXPECT_GE(slept, heldMs) << "returned while suspended";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SuspendedSleeper,
                         ::testing::Values(SleepCase{200, 0}, SleepCase{200, 50},
                                           SleepCase{50, 200}),
                         [](const auto &info) {
                             return "Sleep" + std::to_string(info.param.sleepMs) + "Held" +
                                    std::to_string(info.param.suspendedMs);
                         });

struct WaitCase {
    const char *name;
    bool targetEnded;  // before the wait starts
    DWORD timeoutMs;
    DWORD expected;
    int calls;  // made one after another, so that a poll that sleeps adds up
};

class WaitForThread : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WaitForThread, AnswersByTheThreadsEnd)
{
    const WaitCase c = GetParam();
    std::atomic<bool> stop{c.targetEnded};
    TestThread target([&] { ASSERT_TRUE(eventually([&] { return stop.load(); })); });
    if (c.targetEnded) {
        ASSERT_TRUE(target.ends());
    }
    const auto start = Clock::now();
    for (int call = 0; call < c.calls; ++call)
        ASSERT_EQ(WaitForSingleObject(target.handle(), c.timeoutMs), c.expected) << "call " << call;
    const long long tookMs = elapsedMs(start);
    if (c.expected == WAIT_TIMEOUT) {
        EXPECT_GE(tookMs, c.timeoutMs * static_cast<long long>(c.calls));
    }
    // A poll only looks: a thousand of them take well under a millisecond
    // each, where a poll that slept even a millisecond would take a second.
    if (c.timeoutMs == 0) {
        EXPECT_LT(tookMs, 250) << c.calls << " polls";
    }
    stop = true;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitForThread,
    ::testing::Values(WaitCase{"EndedZero", true, 0, WAIT_OBJECT_0, 1000},
                      WaitCase{"EndedInfinite", true, INFINITE, WAIT_OBJECT_0, 1},
                      WaitCase{"RunningZeroPolls", false, 0, WAIT_TIMEOUT, 1000},
                      WaitCase{"RunningTimesOut", false, 100, WAIT_TIMEOUT, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(WaitForSingleObject, WakesEveryWaiterWhenTheThreadEnds)
{
    std::atomic<bool> stop{false};
    TestThread target([&] { ASSERT_TRUE(eventually([&] { return stop.load(); })); });
    constexpr int kWaiters = 6;
    std::atomic<int> started{0};
    std::atomic<int> signalled{0};
    std::vector<std::unique_ptr<TestThread>> waiters;
    waiters.reserve(kWaiters);
    for (int i = 0; i < kWaiters; ++i) {
        waiters.push_back(std::make_unique<TestThread>([&] {
            ++started;
            if (WaitForSingleObject(target.handle(), INFINITE) == WAIT_OBJECT_0)
                ++signalled;
        }));
    }
    ASSERT_TRUE(eventually([&] { return started == kWaiters; }));
    EXPECT_EQ(signalled, 0);
    stop = true;
    waiters.clear();
    EXPECT_EQ(signalled, kWaiters);
}

// The kernel's count of the calling thread's voluntary context switches: one
// for each time it blocked.
long voluntarySwitches()
{
    std::ifstream status("/proc/thread-self/status");
    const std::string field = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(field.size()));
    }
    return -1;
}

// Sleep(0) gives up the rest of the time slice and no more: it never blocks
// to wait for a deadline, however short. A thread that yields stays ready to
// run, and the kernel counts none of its yields as a voluntary switch; one
// that sleeps, even for a nanosecond, blocks and is counted once for every
// call. Whatever else this thread may block on in the window (a page fault
// that waits for a page being read in, an allocator's lock under a
// sanitizer, the read of the count itself) comes now and then, not once a
// call, so half the calls is the line between the two.
TEST(Sleep, OfZeroYieldsWithoutBlocking)
{
    constexpr long kCalls = 1000;
    Sleep(0);  // the first call may bind the symbol, which can fault a page in
    const long before = voluntarySwitches();
    ASSERT_GE(before, 0);
    for (long i = 0; i < kCalls; ++i)
        Sleep(0);
    const long switches = voluntarySwitches() - before;
    EXPECT_LT(switches, kCalls / 2)
        << "Sleep(0) blocked " << switches << " times in " << kCalls << " calls";
}

// A timed wait that something wakes early (here a signal that the thread
// handles, which cuts any futex sleep short) goes back to sleep until its
// deadline: a caller that asked for 300 ms gets at least 300 ms.
void ignoreSignal(int)
{
}

struct InterruptedWait {
    const char *name;
    void (*wait)(DWORD ms, HANDLE running);
};

const InterruptedWait kInterruptedWaits[] = {
    {"Sleep", [](DWORD ms, HANDLE) { Sleep(ms); }},
    {"WaitForSingleObject",
     [](DWORD ms, HANDLE running) { EXPECT_EQ(WaitForSingleObject(running, ms), WAIT_TIMEOUT); }},
};

class SignalledWait : public ::testing::TestWithParam<InterruptedWait> {};

TEST_P(SignalledWait, StillLastsUntilItsDeadline)
{
    SKIP_WHERE_SIGNALS_BREAK_TLS();
    constexpr DWORD kWaitMs = 300;
    struct sigaction handler {};
    handler.sa_handler = ignoreSignal;
    sigemptyset(&handler.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &handler, &previous), 0);

    std::atomic<bool> stop{false};
    TestThread running([&] { ASSERT_TRUE(eventually([&] { return stop.load(); })); });
    std::atomic<pid_t> tid{0};
    std::atomic<long long> waitedMs{-1};
    TestThread waiter([&] {
        tid = gettid();
        const auto start = Clock::now();
        GetParam().wait(kWaitMs, running.handle());
        waitedMs = elapsedMs(start);
    });
    // Asleep in the kernel inside the wait, so that the signal ends that sleep.
    ASSERT_TRUE(eventually([&] {
        return tid != 0 && win32_posix::test_hooks::threadIsWaiting(waiter.handle()) &&
               test::kernelState(tid) == 'S';
    }));
    EXPECT_EQ(tgkill(getpid(), tid, SIGUSR1), 0);
    EXPECT_TRUE(waiter.ends());
    stop = true;
    EXPECT_TRUE(running.ends());
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GE(waitedMs, kWaitMs);
}

INSTANTIATE_TEST_SUITE_P(Waits, SignalledWait, ::testing::ValuesIn(kInterruptedWaits),
                         [](const auto &info) { return std::string(info.param.name); });

// Sleep(0) gives the rest of the time slice to a thread that is ready to run
// on the same processor, so that a spin-wait built on it lets the thread it
// waits for make progress. Both threads are pinned to one processor and pass
// a turn back and forth: the partner takes its turn only when this thread,
// spinning on Sleep(0), gives way. Through a Sleep(0) that yields, a turn
// comes back within a few calls; through one that does not, only once the
// kernel ends the spinner's time slice, tens of thousands of calls later.
// The partner gives way with the kernel's own yield, so the count is the
// layer's alone, and the median turn is what is judged, so that a turn that
// another process on the processor happened to take costs nothing.
TEST(Sleep, ZeroGivesTheProcessorToAReadyThread)
{
    cpu_set_t original;
    ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
    const int cpu = sched_getcpu();
    ASSERT_GE(cpu, 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0)
        GTEST_SKIP() << "this thread may not be pinned to a processor";

    constexpr int kMine = 0, kPartners = 1, kOver = 2;
    std::atomic<int> turn{kMine};
    std::atomic<int> pinned{0};  // 1: pinned; -1: refused
    TestThread partner([&] {
        pinned = sched_setaffinity(0, sizeof one, &one) == 0 ? 1 : -1;
        for (int now; (now = turn.load()) != kOver;) {
            if (now == kPartners)
                turn = kMine;
            else
                sched_yield();
        }
    });
    const bool partnerPinned = eventually([&] { return pinned != 0; }) && pinned == 1;

    constexpr int kTurns = 101;
    std::vector<long> callsPerTurn;
    callsPerTurn.reserve(kTurns);
    for (int i = 0; i < kTurns && partnerPinned; ++i) {
        turn = kPartners;
        long calls = 0;
        while (turn.load() != kMine) {
            Sleep(0);
            ++calls;
        }
        callsPerTurn.push_back(calls);
    }
    turn = kOver;
    sched_setaffinity(0, sizeof original, &original);
    if (!partnerPinned)
        GTEST_SKIP() << "the partner thread may not be pinned to a processor";
    std::sort(callsPerTurn.begin(), callsPerTurn.end());
    const long median = callsPerTurn[kTurns / 2];
    EXPECT_LT(median, 1000) << "the median turn took " << median << " calls of Sleep(0); the "
                            << "slowest " << callsPerTurn.back();
}

class SleepFor : public ::testing::TestWithParam<DWORD> {};

TEST_P(SleepFor, PausesAtLeastTheGivenTime)
{
    const auto start = Clock::now();
    Sleep(GetParam());
    EXPECT_GE(elapsedMs(start), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Milliseconds, SleepFor, ::testing::Values(1u, 10u, 120u),
                         [](const auto &info) { return "Ms" + std::to_string(info.param); });

}  // namespace

// What a suspension may and may not do to its caller and to its target: the
// caller never hangs on a target that cannot stop now, a refusal leaves no
// trace, a thread's handle is signalled only once all of its exit work is
// over, and the limits that POSIX imposes behave as documented.
#include "support.h"
#include "win32_posix_test_hooks.h"

#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace {

using test::Clock;
using test::elapsedMs;
using test::eventually;
using test::kernelState;
using test::kRefused;
using test::TestThread;

// A target that blocks signals, as worker threads often do, cannot stop
// until it unblocks them. SuspendThread learns that from the kernel and
// returns with the stop pending, whichever signals the target blocks, as long
// as the suspend signal is among them.
struct BlockedCase {
    const char *name;
    bool everySignal;  // or the suspend signal alone
};

class SuspendingATargetThatBlocks : public ::testing::TestWithParam<BlockedCase> {};

TEST_P(SuspendingATargetThatBlocks, ReturnsPromptlyAndStopsItOnceItUnblocks)
{
    SKIP_WHERE_SIGNALS_BREAK_TLS();
    std::atomic<bool> blocked{false}, unblock{false};
    // Blocks the signals on its first round and lets them in again once told
    // to.
    test::BusyThread target([&, previous = sigset_t{}]() mutable {
        if (!blocked && !unblock) {
            sigset_t signals;
            sigemptyset(&signals);
            if (GetParam().everySignal)
                sigfillset(&signals);
            else
                sigaddset(&signals, win32_posix::suspendSignal());
            pthread_sigmask(SIG_BLOCK, &signals, &previous);
            blocked = true;
        } else if (blocked && unblock) {
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            blocked = false;
        }
    });
    ASSERT_TRUE(eventually([&] { return blocked.load(); }));
    const auto suspendedAt = Clock::now();
    EXPECT_EQ(SuspendThread(target.handle()), 0u);
    // The caller learns from the kernel that the signal is blocked, within
    // tens of milliseconds; it must not sit out the whole second that it
    // allows a stop it cannot see.
    EXPECT_LT(elapsedMs(suspendedAt), 500) << "SuspendThread waited out a stop that could not come";
    EXPECT_TRUE(target.moves()) << "a thread that blocks the signal cannot have stopped yet";
    unblock = true;
    EXPECT_TRUE(eventually([&] { return target.stands(); })) << "the pending stop was lost";
    EXPECT_EQ(ResumeThread(target.handle()), 1u);
    EXPECT_TRUE(target.moves());
}

INSTANTIATE_TEST_SUITE_P(Cases, SuspendingATargetThatBlocks,
                         ::testing::Values(BlockedCase{"EverySignal", true},
                                           BlockedCase{"TheSuspendSignalAlone", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Where the signal cannot do its work, the call is refused and the count is
// left as it was.
struct UnsendableCase {
    const char *name;
    void (*breakSignal)();
    void (*mendSignal)();
};

struct sigaction layersAction;
rlimit savedSigpending;

const UnsendableCase kUnsendable[] = {
    {"DispositionChanged",
     [] {
         struct sigaction ignore {};
         ignore.sa_handler = SIG_IGN;
         sigaction(win32_posix::suspendSignal(), &ignore, &layersAction);
     },
     [] { sigaction(win32_posix::suspendSignal(), &layersAction, nullptr); }},
    {"KernelCannotQueueIt",
     [] {
         getrlimit(RLIMIT_SIGPENDING, &savedSigpending);
         rlimit none = savedSigpending;
         none.rlim_cur = 0;
         setrlimit(RLIMIT_SIGPENDING, &none);
     },
     [] { setrlimit(RLIMIT_SIGPENDING, &savedSigpending); }},
};

class UnsendableSignal : public ::testing::TestWithParam<UnsendableCase> {};

TEST_P(UnsendableSignal, RefusesAndLeavesTheCountAtZero)
{
    test::BusyThread target;
    ASSERT_TRUE(target.moves());
    GetParam().breakSignal();
    const DWORD suspended = SuspendThread(target.handle());
    const DWORD resumed = ResumeThread(target.handle());
    GetParam().mendSignal();
    EXPECT_EQ(suspended, kRefused);
    EXPECT_EQ(resumed, 0u) << "the refused suspension left its count behind";
    EXPECT_TRUE(target.moves());
    if (!test::signalsBreakThreadLocalStorage()) {
        EXPECT_EQ(SuspendThread(target.handle()), 0u) << "once mended, the signal works again";
        EXPECT_TRUE(target.stands());
        EXPECT_EQ(ResumeThread(target.handle()), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UnsendableSignal, ::testing::ValuesIn(kUnsendable),
                         [](const auto &info) { return std::string(info.param.name); });

// The program's own signal handler, and a thread that may be suspended when
// its signal comes: while suspended it runs no handler, and the signal waits
// for it in the kernel; once resumed, or while never suspended, it takes it.
std::atomic<int> programHandlerRuns{0};
std::atomic<pid_t> programHandlerRanOn{0};

void programHandler(int)
{
    programHandlerRanOn = gettid();
    programHandlerRuns.fetch_add(1);
}

// Whether the kernel holds signal back from thread tid: the thread blocks it,
// and it is pending, aimed at the thread ("SigPnd") or at the process
// ("ShdPnd").
bool kernelHoldsBack(pid_t tid, int signal, bool processDirected)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    const auto has = [&](const std::string &line, const std::string &field) {
        return line.rfind(field, 0) == 0 &&
               (std::stoull(line.substr(field.size()), nullptr, 16) >> (signal - 1) & 1) != 0;
    };
    bool pending = false, blocked = false;
    for (std::string line; std::getline(status, line);) {
        pending = pending || has(line, processDirected ? "ShdPnd:" : "SigPnd:");
        blocked = blocked || has(line, "SigBlk:");
    }
    return pending && blocked;
}

// A thread routine that runs the std::function it is given.
DWORD WINAPI runFunction(LPVOID function)
{
    (*static_cast<std::function<void()> *>(function))();
    return 0;
}

enum class Place { running, waitingForASection, inSleep, createdSuspended, insideADeferralZone };

struct HandlerCase {
    const char *name;
    Place place;
    bool suspended;
    bool processDirected;  // kill() while every other thread blocks the signal
};

class ProgramSignal : public ::testing::TestWithParam<HandlerCase> {};

TEST_P(ProgramSignal, RunsItsHandlerOnlyWhileTheThreadIsNotSuspended)
{
    SKIP_WHERE_SIGNALS_BREAK_TLS();
    const HandlerCase c = GetParam();
#if defined(__SANITIZE_THREAD__)
    if (!c.suspended && c.place != Place::running)
        GTEST_SKIP() << "ThreadSanitizer holds a signal back from a thread asleep on a futex until "
                        "it next enters the C library";
    if (c.place == Place::insideADeferralZone)
        GTEST_SKIP()
            << "ThreadSanitizer runs the suspend signal's handler on a copy of its "
               "context, so the mask it leaves a thread whose stop is deferred never takes";
#endif
    struct sigaction handler {
    }, previousAction{};
    handler.sa_handler = programHandler;
    handler.sa_flags = SA_RESTART;
    sigemptyset(&handler.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &handler, &previousAction), 0);
    // This thread, and so every other, blocks the signal; only the target
    // lets it in, as its routine begins.
    sigset_t usr1, previousMask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &previousMask), 0);
    programHandlerRuns = 0;

    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    std::atomic<bool> inPlace{false}, inZone{false}, stop{false};
    std::function<void()> body = [&] {
        pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
        inPlace = true;
        switch (c.place) {
        case Place::running:
            while (!stop)
                std::this_thread::yield();
            break;
        case Place::waitingForASection:
            EnterCriticalSection(&section);
            LeaveCriticalSection(&section);
            break;
        case Place::inSleep:
            Sleep(1500);
            break;
        case Place::createdSuspended:
            break;
        case Place::insideADeferralZone:
            // The suspension only takes note here; the thread stops as it
            // closes the zone.
            win32_posix::test_hooks::runInsideDeferralZone([&] {
                inZone = true;
                while (!stop)
                    std::this_thread::yield();
            });
            break;
        }
    };
    HANDLE target =
        CreateThread(nullptr, 0, runFunction, &body,
                     c.place == Place::createdSuspended ? CREATE_SUSPENDED : 0, nullptr);
    ASSERT_NE(target, nullptr);
    pid_t tid = 0;
    ASSERT_TRUE(
        eventually([&] { return (tid = win32_posix::test_hooks::kernelThreadId(target)); }));
    ASSERT_TRUE(eventually([&] {
        switch (c.place) {
        case Place::running:
            return inPlace.load();
        case Place::createdSuspended:
            return true;
        case Place::insideADeferralZone:
            return inZone.load();
        default:
            return win32_posix::test_hooks::threadIsWaiting(target);
        }
    }));
    if (c.suspended && c.place != Place::createdSuspended) {
        ASSERT_EQ(SuspendThread(target), 0u);
    }

    ASSERT_EQ(c.processDirected ? kill(getpid(), SIGUSR1)
                                : static_cast<int>(syscall(SYS_tgkill, getpid(), tid, SIGUSR1)),
              0);
    if (c.suspended) {
        ASSERT_TRUE(eventually([&] {
            return programHandlerRuns > 0 || kernelHoldsBack(tid, SIGUSR1, c.processDirected);
        }));
        EXPECT_EQ(programHandlerRuns, 0) << "a suspended thread ran the program's handler";
        if (c.place == Place::insideADeferralZone) {
            // Out of the zone it stops; resumed, it must take its own mask
            // back, in which the signal is let in.
            stop = true;
            ASSERT_TRUE(
                eventually([&] { return win32_posix::test_hooks::threadIsParked(target); }));
        }
        EXPECT_EQ(ResumeThread(target), 1u);
    }
    EXPECT_TRUE(eventually([&] { return programHandlerRuns > 0; }))
        << "the handler never ran on the resumed thread";
    EXPECT_EQ(programHandlerRanOn, tid);
    if (!c.suspended && c.place == Place::waitingForASection) {
        EXPECT_TRUE(eventually([&] { return win32_posix::test_hooks::threadIsWaiting(target); }))
            << "the handler took the thread out of its wait";
    }

    stop = true;
    LeaveCriticalSection(&section);
    EXPECT_EQ(WaitForSingleObject(target, test::kPatienceMs), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(target));
    EXPECT_EQ(programHandlerRuns, 1);
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    sigaction(SIGUSR1, &previousAction, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Places, ProgramSignal,
    ::testing::Values(
        HandlerCase{"SuspendedWhileRunning", Place::running, true, false},
        HandlerCase{"SuspendedWaitingForASection", Place::waitingForASection, true, false},
        HandlerCase{"SuspendedInSleep", Place::inSleep, true, false},
        HandlerCase{"CreatedSuspended", Place::createdSuspended, true, false},
        HandlerCase{"SuspendedInsideADeferralZone", Place::insideADeferralZone, true, false},
        HandlerCase{"SuspendedAndSentToTheProcess", Place::waitingForASection, true, true},
        HandlerCase{"NotSuspendedWaitingForASection", Place::waitingForASection, false, false},
        HandlerCase{"NotSuspendedInSleep", Place::inSleep, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A thread's handle is signalled only once its exit work is over.
std::atomic<bool> destructorStarted{false};
std::atomic<bool> destructorMayEnd{false};

struct SlowToDestroy {
    ~SlowToDestroy()
    {
        destructorStarted = true;
        while (!destructorMayEnd)
            std::this_thread::yield();
    }
    void touch() {}
};

DWORD WINAPI ownThreadLocal(LPVOID)
{
    thread_local SlowToDestroy object;
    object.touch();
    return 0;
}

TEST(ThreadHandle, IsSignalledOnlyAfterThreadLocalDestructors)
{
    HANDLE thread = CreateThread(nullptr, 0, ownThreadLocal, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(eventually([] { return destructorStarted.load(); }));
    EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT)
        << "signalled while a destructor still ran";
    destructorMayEnd = true;
    EXPECT_EQ(WaitForSingleObject(thread, test::kPatienceMs), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(thread));
}

DWORD WINAPI exitThroughPthreadExit(LPVOID)
{
    pthread_exit(nullptr);
}

TEST(ThreadHandle, IsSignalledWhenTheThreadCallsPthreadExit)
{
    HANDLE thread = CreateThread(nullptr, 0, exitThroughPthreadExit, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, test::kPatienceMs), WAIT_OBJECT_0);
    EXPECT_EQ(SuspendThread(thread), kRefused) << "an ended thread cannot be suspended";
    // The record is freed with the handle; the leak check of the sanitizer
    // build sees it if not.
    EXPECT_TRUE(CloseHandle(thread));
}

// A blocking call as a target makes it, for up to ms; true if it returned
// early with EINTR.
struct BlockingCall {
    const char *name;
    bool (*interruptedWithin)(DWORD ms);
    bool interruptedBySuspension;
};

bool failedWithEintr(int result)
{
    return result == -1 && errno == EINTR;
}

const BlockingCall kBlockingCalls[] = {
    {"nanosleep",
     [](DWORD ms) {
         timespec pause{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
         return failedWithEintr(nanosleep(&pause, nullptr));
     },
     true},
    {"usleep", [](DWORD ms) { return failedWithEintr(usleep(ms * 1000)); }, true},
    {"poll", [](DWORD ms) { return failedWithEintr(poll(nullptr, 0, static_cast<int>(ms))); },
     true},
    {"select",
     [](DWORD ms) {
         timeval timeout{static_cast<time_t>(ms / 1000),
                         static_cast<suseconds_t>(ms % 1000) * 1000};
         return failedWithEintr(select(0, nullptr, nullptr, nullptr, &timeout));
     },
     true},
    {"epoll_wait",
     [](DWORD ms) {
         const int epoll = epoll_create1(EPOLL_CLOEXEC);
         epoll_event event{};
         const bool interrupted =
             failedWithEintr(epoll_wait(epoll, &event, 1, static_cast<int>(ms)));
         close(epoll);
         return interrupted;
     },
     true},
    {"sem_timedwait",
     [](DWORD ms) {
         sem_t semaphore;
         sem_init(&semaphore, 0, 0);
         timespec until{};
         clock_gettime(CLOCK_REALTIME, &until);
         until.tv_sec += static_cast<time_t>(ms / 1000 + 1);
         const bool interrupted = failedWithEintr(sem_timedwait(&semaphore, &until));
         sem_destroy(&semaphore);
         return interrupted;
     },
     true},
    {"sleep_for",
     [](DWORD ms) {
         std::this_thread::sleep_for(std::chrono::milliseconds(ms));
         return false;
     },
     false},
    {"Sleep",
     [](DWORD ms) {
         Sleep(ms);
         return false;
     },
     false},
};

class SuspensionOfABlockedThread : public ::testing::TestWithParam<BlockingCall> {};

TEST_P(SuspensionOfABlockedThread, InterruptsOnlyTheCallsThatSignalsInterrupt)
{
    SKIP_WHERE_SIGNALS_BREAK_TLS();
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer holds the signal back from a thread blocked in a system call";
#endif
    const BlockingCall call = GetParam();
    // Long enough that an interrupted call shows, short enough to wait out
    // the calls that are not interrupted.
    const DWORD callMs = call.interruptedBySuspension ? 5000 : 300;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> interrupted{false};
    std::atomic<long long> tookMs{-1};
    TestThread target([&] {
        tid = gettid();
        const auto start = Clock::now();
        interrupted = call.interruptedWithin(callMs);
        tookMs = elapsedMs(start);
    });
    ASSERT_TRUE(eventually([&] { return tid != 0 && kernelState(tid) == 'S'; }));
    ASSERT_EQ(SuspendThread(target.handle()), 0u);
    ASSERT_EQ(ResumeThread(target.handle()), 1u);
    ASSERT_TRUE(target.ends());
    EXPECT_EQ(interrupted, call.interruptedBySuspension);
    if (call.interruptedBySuspension) {
        EXPECT_LT(tookMs, callMs);
    } else {
        EXPECT_GE(tookMs, callMs);
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, SuspensionOfABlockedThread, ::testing::ValuesIn(kBlockingCalls),
                         [](const auto &info) { return std::string(info.param.name); });

// Stopped while it holds a C library lock, a thread keeps it: whoever needs
// the lock next waits until the thread is resumed and lets go, as on Windows.
TEST(SuspendThread, LeavesALockTheTargetHoldsHeldUntilItIsResumed)
{
    FILE *stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    // The holder waits for the gate in a layer wait that lasts until the
    // gate opens, so that it runs none of its own code while it is
    // suspended: no signal is needed and this runs on every build. (A loop
    // of short sleeps would run its own code between them, where a
    // suspension takes a signal.)
    CRITICAL_SECTION gate;
    InitializeCriticalSection(&gate);
    EnterCriticalSection(&gate);
    std::atomic<bool> holding{false}, written{false};
    TestThread holder([&] {
        flockfile(stream);
        holding = true;
        EnterCriticalSection(&gate);
        LeaveCriticalSection(&gate);
        funlockfile(stream);
    });
    ASSERT_TRUE(eventually(
        [&] { return holding && win32_posix::test_hooks::threadIsWaiting(holder.handle()); }));
    ASSERT_EQ(SuspendThread(holder.handle()), 0u);
    LeaveCriticalSection(&gate);
    TestThread writer([&] {
        std::fputs("x", stream);
        written = true;
    });
    Sleep(100);  // room for the writer to get through wrongly
    EXPECT_FALSE(written) << "the stream's lock was let go while its holder was suspended";
    EXPECT_EQ(ResumeThread(holder.handle()), 1u);
    EXPECT_TRUE(writer.ends());
    EXPECT_TRUE(written);
    std::fclose(stream);
}

void recordSignal(int)
{
}

TEST(SuspendSignal, ReplacesAHandlerTheProgramInstalledBeforeTheFirstThread)
{
    if (test::signalsBreakThreadLocalStorage())
        GTEST_SKIP()
            << "a death test re-runs the binary itself, which qemu-i386 cannot start from inside";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            struct sigaction mine {};
            mine.sa_handler = recordSignal;
            sigaction(win32_posix::suspendSignal(), &mine, nullptr);
            HANDLE thread = CreateThread(nullptr, 0, test::returnAtOnce, nullptr, 0, nullptr);
            WaitForSingleObject(thread, INFINITE);
            struct sigaction now {};
            sigaction(win32_posix::suspendSignal(), nullptr, &now);
            std::_Exit(now.sa_handler != recordSignal ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

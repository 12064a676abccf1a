// What a suspension may and may not do to its caller and to its target: the
// caller never hangs on a target that cannot stop now, a refusal leaves no
// trace, a thread's handle is signalled only once all of its exit work is
// over, and the limits that POSIX imposes behave as documented.
#include "support.h"
#include "win32_posix_test_hooks.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using test::Clock;
using test::elapsedMs;
using test::eventually;
using test::kernelState;
using test::kRefused;
using test::TestThread;

// Whether the kernel's account of the calling thread shows the suspend
// signal blocked while it is. Under an emulator it is the account of the
// emulator's own thread, which may carry the signal under another number.
bool kernelShowsTheSuspendSignalBlocked()
{
    sigset_t suspendOnly, saved;
    sigemptyset(&suspendOnly);
    sigaddset(&suspendOnly, win32_posix::test_hooks::suspendSignal());
    pthread_sigmask(SIG_BLOCK, &suspendOnly, &saved);
    std::ifstream status("/proc/self/task/" + std::to_string(gettid()) + "/status");
    unsigned long long blocked = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) == 0)
            blocked = std::stoull(line.substr(7), nullptr, 16);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return (blocked >> (win32_posix::test_hooks::suspendSignal() - 1) & 1) != 0;
}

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
    if (!kernelShowsTheSuspendSignalBlocked())
        GTEST_SKIP()
            << "the kernel's account of a thread does not show the suspend signal blocked "
               "(an emulator's thread stands in /proc for the program's), so SuspendThread "
               "cannot see the block and waits out its second";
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
                sigaddset(&signals, win32_posix::test_hooks::suspendSignal());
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

// A target inside a deferral zone stops only as the zone closes, and a zone
// asleep in the kernel (waiting for a lock that a stopped thread holds, say)
// may not close for long. SuspendThread sees it asleep there and returns
// promptly, well before the second that it allows a stop it cannot see, with
// the count raised; the thread stops as its zone closes. Here the zone waits
// in a read of an empty pipe. The suspension is made on a thread of its own,
// so that one that never returned fails here rather than hangs. The bound is
// loose: the kernel's account is read after 10 ms, the give-up comes after a
// second.
TEST(SuspendingATargetInsideADeferralZone, ThatSleepsInTheKernelReturnsPromptly)
{
    SKIP_WHERE_SIGNALS_BREAK_TLS();
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer holds the suspend signal back from a thread blocked in read() "
                    "until the read returns, so SuspendThread waits out its second";
#endif
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> through{false};
    TestThread target([&] {
        win32_posix::test_hooks::runInsideDeferralZone([&] {
            tid = gettid();
            char byte = 0;
            EXPECT_EQ(read(fds[0], &byte, 1), 1);
        });
        through = true;
    });
    ASSERT_TRUE(eventually([&] { return tid != 0 && kernelState(tid) == 'S'; }));
    std::atomic<long long> tookMs{-1};
    TestThread suspender([&] {
        const auto start = Clock::now();
        EXPECT_EQ(SuspendThread(target.handle()), 0u);
        tookMs = elapsedMs(start);
    });
    const bool returned = suspender.ends(5000);
    EXPECT_TRUE(returned) << "SuspendThread did not return while the zone slept";
    if (returned) {
        EXPECT_LT(tookMs, 500) << "SuspendThread waited for a stop that the zone held back";
        EXPECT_FALSE(win32_posix::test_hooks::threadIsParked(target.handle()));
        EXPECT_EQ(win32_posix::test_hooks::suspendCount(target.handle()), 1u);
    }
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_TRUE(eventually([&] {
        return win32_posix::test_hooks::threadIsParked(target.handle());
    })) << "the pending stop was lost as the zone closed";
    EXPECT_FALSE(through) << "went on while suspended";
    EXPECT_EQ(ResumeThread(target.handle()), 1u);
    EXPECT_TRUE(target.ends());
    EXPECT_TRUE(through);
    EXPECT_TRUE(suspender.ends());
    close(fds[0]);
    close(fds[1]);
}

// Where the signal cannot do its work, the call is refused and the count is
// left as it was. A full queue of pending signals is no such case: the
// suspend signal is delivered however full it is.
struct BrokenSignalCase {
    const char *name;
    void (*breakSignal)();
    void (*mendSignal)();
    bool refused;  // or the thread is stopped all the same
};

struct sigaction layersAction;
rlimit savedSigpending;

const BrokenSignalCase kBrokenSignals[] = {
    {"DispositionChanged",
     [] {
         struct sigaction ignore {};
         ignore.sa_handler = SIG_IGN;
         sigaction(win32_posix::test_hooks::suspendSignal(), &ignore, &layersAction);
     },
     [] { sigaction(win32_posix::test_hooks::suspendSignal(), &layersAction, nullptr); }, true},
    {"KernelCannotQueueIt",
     [] {
         getrlimit(RLIMIT_SIGPENDING, &savedSigpending);
         rlimit none = savedSigpending;
         none.rlim_cur = 0;
         setrlimit(RLIMIT_SIGPENDING, &none);
     },
     [] { setrlimit(RLIMIT_SIGPENDING, &savedSigpending); }, false},
};

class BrokenSignal : public ::testing::TestWithParam<BrokenSignalCase> {};

TEST_P(BrokenSignal, RefusesLeavingTheCountAtZeroOrStopsTheThreadAllTheSame)
{
    if (!GetParam().refused) {
        SKIP_WHERE_SIGNALS_BREAK_TLS();
    }
    test::BusyThread target;
    ASSERT_TRUE(target.moves());
    GetParam().breakSignal();
    const DWORD suspended = SuspendThread(target.handle());
    const bool stands = suspended != kRefused && target.stands();
    const DWORD resumed = ResumeThread(target.handle());
    GetParam().mendSignal();
    if (GetParam().refused) {
        EXPECT_EQ(suspended, kRefused);
        EXPECT_EQ(resumed, 0u) << "the refused suspension left its count behind";
    } else {
        EXPECT_EQ(suspended, 0u);
        EXPECT_TRUE(stands) << "SuspendThread reported a stop it did not bring about";
        EXPECT_EQ(resumed, 1u);
    }
    EXPECT_TRUE(target.moves());
    if (!test::signalsBreakThreadLocalStorage()) {
        EXPECT_EQ(SuspendThread(target.handle()), 0u) << "once mended, the signal works again";
        EXPECT_TRUE(target.stands());
        EXPECT_EQ(ResumeThread(target.handle()), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenSignal, ::testing::ValuesIn(kBrokenSignals),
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

// A handler of the program's that interrupts one of the layer's waits and
// runs long, busy or waiting in turn, until the test lets it return. It is
// the program's code, so a suspension stops it there, promptly, as it stops
// the program's code anywhere else, and it runs on once the thread is
// resumed.
std::atomic<bool> handlerMayReturn{false};
std::atomic<bool> handlerSleeps{false};
std::atomic<bool> handlerSleepsInTheKernel{false};
std::atomic<long> handlerRounds{0};

void longHandler(int)
{
    while (!handlerMayReturn) {
        if (handlerSleeps)
            Sleep(1);
        if (handlerSleepsInTheKernel)
            poll(nullptr, 0, 200);
        handlerRounds.fetch_add(1);
    }
}

enum class LayerWait { sleep, section, thread };

struct HandlerInWaitCase {
    const char *name;
    LayerWait wait;
    bool handlerSleeps;      // in a loop of Sleep(1), a layer wait of its own
    bool blocksEverySignal;  // while it runs, the suspend signal among them
    // In a loop of 200 ms polls: asleep in the kernel, and using next to no
    // processor time, where no wake of the layer's reaches it.
    bool sleepsInTheKernel = false;
};

class ProgramHandlerInsideAWait : public ::testing::TestWithParam<HandlerInWaitCase> {
protected:
    void SetUp() override
    {
        SKIP_WHERE_SIGNALS_BREAK_TLS();
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "ThreadSanitizer holds a signal back from a thread asleep on a futex until "
                        "it next enters the C library, so the handler never runs inside the wait";
#endif
        handlerMayReturn = false;
        handlerSleeps = GetParam().handlerSleeps;
        handlerSleepsInTheKernel = GetParam().sleepsInTheKernel;
        handlerRounds = 0;
        InitializeCriticalSection(&section_);
        EnterCriticalSection(&section_);
        awaited_ = std::make_unique<TestThread>(
            [this] { ASSERT_TRUE(eventually([&] { return awaitedMayEnd_.load(); })); });
    }

    void TearDown() override
    {
        if (!awaited_)
            return;  // skipped
        handlerMayReturn = true;
        letOut();
        if (target_) {
            // A test that failed half-way may have left it suspended.
            for (DWORD count = ResumeThread(target_->handle()); count != kRefused && count > 1;
                 count = ResumeThread(target_->handle())) {
            }
            target_.reset();
        }
        awaited_.reset();
        sigaction(SIGUSR1, &previous_, nullptr);
    }

    // The target's handler, with the signals it blocks while it runs.
    void installHandler(const sigset_t &blockedWhileItRuns)
    {
        struct sigaction action {};
        action.sa_handler = longHandler;
        action.sa_mask = blockedWhileItRuns;
        ASSERT_EQ(sigaction(SIGUSR1, &action, &previous_), 0);
    }

    // Starts the target in its wait and has the handler interrupt it there.
    void startTargetWithHandlerInsideItsWait()
    {
        target_ = std::make_unique<TestThread>([this] {
            tid_ = gettid();
            switch (GetParam().wait) {
            case LayerWait::sleep:
                Sleep(3000);  // long enough for the test's steps on a slow build
                break;
            case LayerWait::section:
                EnterCriticalSection(&section_);
                LeaveCriticalSection(&section_);
                break;
            case LayerWait::thread:
                EXPECT_EQ(WaitForSingleObject(awaited_->handle(), INFINITE), WAIT_OBJECT_0);
                break;
            }
        });
        ASSERT_TRUE(test::reachesAWait(*target_));
        ASSERT_EQ(tgkill(getpid(), tid_, SIGUSR1), 0);
        ASSERT_TRUE(eventually([] { return handlerRounds > 0; })) << "the handler never ran";
        ASSERT_TRUE(win32_posix::test_hooks::threadIsWaiting(target_->handle()))
            << "the handler does not run inside the wait";
    }

    // Ends the target's wait, once the handler is done.
    void letOut()
    {
        if (!letOut_) {
            letOut_ = true;
            LeaveCriticalSection(&section_);
            awaitedMayEnd_ = true;
        }
    }

    bool targetIsParked() const
    {
        return win32_posix::test_hooks::threadIsParked(target_->handle());
    }

    // Whether the handler's count keeps still for a while.
    static bool handlerStands(DWORD milliseconds = 100)
    {
        const long before = handlerRounds;
        Sleep(milliseconds);
        return handlerRounds == before;
    }

    CRITICAL_SECTION section_;
    std::atomic<bool> awaitedMayEnd_{false};
    std::unique_ptr<TestThread> awaited_;
    std::unique_ptr<TestThread> target_;
    std::atomic<pid_t> tid_{0};
    bool letOut_ = false;
    struct sigaction previous_ {};
};

TEST_P(ProgramHandlerInsideAWait, IsStoppedBySuspensionAndRunsOnOnceResumed)
{
    sigset_t blocked;
    if (GetParam().blocksEverySignal)
        sigfillset(&blocked);
    else
        sigemptyset(&blocked);
    installHandler(blocked);
    startTargetWithHandlerInsideItsWait();

    const auto start = Clock::now();
    ASSERT_EQ(SuspendThread(target_->handle()), 0u);
    // Loose: the stop takes a few milliseconds; a suspension that cannot
    // bring it about gives up only after a second.
    EXPECT_LT(elapsedMs(start), 500) << "SuspendThread waited for a stop it did not bring about";
    EXPECT_TRUE(targetIsParked()) << "SuspendThread returned before the handler stopped";
    EXPECT_TRUE(handlerStands()) << "the handler ran while its thread was suspended";

    EXPECT_EQ(ResumeThread(target_->handle()), 1u);
    const long resumedAt = handlerRounds;
    EXPECT_TRUE(eventually([&] { return handlerRounds != resumedAt; }))
        << "the handler did not run on once resumed";
    handlerMayReturn = true;
    letOut();
    EXPECT_TRUE(target_->ends());
}

// A busy handler that blocks the suspend signal while it runs is like a
// thread that blocks it in its own code: SuspendThread returns with the stop
// pending, the handler runs on, and the thread stops as the handler returns,
// still inside its wait, until it is resumed.
class BusyHandlerInsideAWait : public ProgramHandlerInsideAWait {};

TEST_P(BusyHandlerInsideAWait, ThatBlocksTheSuspendSignalStopsAsItReturns)
{
    if (!kernelShowsTheSuspendSignalBlocked())
        GTEST_SKIP()
            << "the kernel's account of a thread does not show the suspend signal blocked "
               "(an emulator's thread stands in /proc for the program's), so SuspendThread "
               "cannot see the block and waits out its second";
    sigset_t all;
    sigfillset(&all);
    installHandler(all);
    startTargetWithHandlerInsideItsWait();

    const auto start = Clock::now();
    ASSERT_EQ(SuspendThread(target_->handle()), 0u);
    EXPECT_LT(elapsedMs(start), 500) << "SuspendThread waited for a stop that could not come";
    EXPECT_FALSE(handlerStands()) << "a handler that blocks the signal cannot have stopped";

    handlerMayReturn = true;
    EXPECT_TRUE(eventually([&] { return targetIsParked(); })) << "the pending stop was lost";
    letOut();
    Sleep(100);  // room for a thread that wrongly went on to leave its wait
    EXPECT_TRUE(targetIsParked()) << "left its wait while suspended";
    EXPECT_EQ(ResumeThread(target_->handle()), 1u);
    EXPECT_TRUE(target_->ends());
}

// A handler that sleeps stops in its own wait, even where it blocks every
// signal.
INSTANTIATE_TEST_SUITE_P(
    Waits, ProgramHandlerInsideAWait,
    ::testing::Values(
        HandlerInWaitCase{"Sleep", LayerWait::sleep, false, false},
        HandlerInWaitCase{"Section", LayerWait::section, false, false},
        HandlerInWaitCase{"WaitForSingleObject", LayerWait::thread, false, false},
        HandlerInWaitCase{"SleepWithAHandlerThatSleeps", LayerWait::sleep, true, true},
        HandlerInWaitCase{"SectionWithAHandlerThatSleeps", LayerWait::section, true, true},
        HandlerInWaitCase{"WaitForSingleObjectWithAHandlerThatSleeps", LayerWait::thread, true,
                          true}),
    [](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Waits, BusyHandlerInsideAWait,
    ::testing::Values(HandlerInWaitCase{"Sleep", LayerWait::sleep, false, true},
                      HandlerInWaitCase{"Section", LayerWait::section, false, true},
                      HandlerInWaitCase{"WaitForSingleObject", LayerWait::thread, false, true}),
    [](const auto &info) { return std::string(info.param.name); });

// A SuspendThread that cannot read the kernel's account of its target (the
// process has no descriptor left, or /proc is not mounted) cannot tell a
// handler that sleeps on top of a wait from the wait itself, and stops it
// with the signal all the same: what it reports as a success leaves no
// handler running.
class HandlerInsideAWaitWithoutTheKernelsAccount : public ProgramHandlerInsideAWait {};

TEST_P(HandlerInsideAWaitWithoutTheKernelsAccount, IsStoppedAllTheSame)
{
    sigset_t none;
    sigemptyset(&none);
    installHandler(none);
    startTargetWithHandlerInsideItsWait();

    // No descriptor left: the lowest free one is past the limit.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = dup(STDIN_FILENO);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit noneLeft = saved;
    noneLeft.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &noneLeft), 0);
    const int probe = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    const DWORD suspended = SuspendThread(target_->handle());
    setrlimit(RLIMIT_NOFILE, &saved);
    if (probe >= 0)
        close(probe);
    ASSERT_LT(probe, 0) << "a descriptor was left to read the kernel's account with";

    ASSERT_EQ(suspended, 0u);
    EXPECT_TRUE(targetIsParked()) << "SuspendThread returned before the handler stopped";
    EXPECT_TRUE(handlerStands(1000)) << "the handler ran while its thread was suspended";
    EXPECT_EQ(ResumeThread(target_->handle()), 1u);
    const long resumedAt = handlerRounds;
    EXPECT_TRUE(eventually([&] { return handlerRounds != resumedAt; }))
        << "the handler did not run on once resumed";
}

INSTANTIATE_TEST_SUITE_P(
    Waits, HandlerInsideAWaitWithoutTheKernelsAccount,
    ::testing::Values(HandlerInWaitCase{"Sleep", LayerWait::sleep, false, false, true},
                      HandlerInWaitCase{"Section", LayerWait::section, false, false, true},
                      HandlerInWaitCase{"WaitForSingleObject", LayerWait::thread, false, false,
                                        true}),
    [](const auto &info) { return std::string(info.param.name); });

// A handler on top of a wait that is starved of processor time neither runs
// nor sleeps where a suspender can see it: SuspendThread still stops it,
// with the signal, so that what it reports as a success leaves the handler
// stopped, or bound to stop before it runs again.
class StarvedHandlerInsideAWait : public ProgramHandlerInsideAWait {};

TEST_P(StarvedHandlerInsideAWait, RunsNoMoreOnceSuspended)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed))
        ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sigset_t none;
    sigemptyset(&none);
    installHandler(none);
    startTargetWithHandlerInsideItsWait();

    // The handler, on the lowest of priorities, shares one processor with
    // threads that never yield it, enough of them that its share of the
    // processor stays under what marks a handler busy.
    constexpr int kHogs = 8;
    std::atomic<bool> hog{true};
    std::atomic<int> hogging{0};
    std::vector<std::thread> hogs;
    hogs.reserve(kHogs);
    for (int i = 0; i < kHogs; ++i) {
        hogs.emplace_back([&] {
            sched_setaffinity(0, sizeof one, &one);
            hogging.fetch_add(1);
            while (hog.load(std::memory_order_relaxed)) {
            }
        });
    }
    const sched_param idle{};
    ASSERT_EQ(sched_setscheduler(tid_, SCHED_IDLE, &idle), 0);
    ASSERT_EQ(sched_setaffinity(tid_, sizeof one, &one), 0);
    ASSERT_TRUE(eventually([&] { return hogging == kHogs; }));

    const DWORD suspended = SuspendThread(target_->handle());
    const long suspendedAt = handlerRounds;
    hog = false;
    for (std::thread &thread : hogs)
        thread.join();
    const sched_param normal{};
    sched_setscheduler(tid_, SCHED_OTHER, &normal);
    sched_setaffinity(tid_, sizeof allowed, &allowed);

    ASSERT_EQ(suspended, 0u);
    EXPECT_TRUE(eventually([&] { return targetIsParked(); })) << "the stop was never brought about";
    // The stop was pending, its signal sent: natively the handler runs no
    // further round, but an emulator hands a signal to the program only at
    // the next block of code it runs, which may finish a round.
    constexpr long kRoundsWhileTheSignalLands = 2;
    EXPECT_LE(handlerRounds - suspendedAt, kRoundsWhileTheSignalLands)
        << "the handler ran while its thread was suspended";
    EXPECT_EQ(ResumeThread(target_->handle()), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, StarvedHandlerInsideAWait,
    ::testing::Values(HandlerInWaitCase{"Sleep", LayerWait::sleep, false, false},
                      HandlerInWaitCase{"Section", LayerWait::section, false, false},
                      HandlerInWaitCase{"WaitForSingleObject", LayerWait::thread, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Where the signal cannot do its work, a handler that runs on top of a wait
// is never left running under a suspension that reports success: the call
// is refused, as for a running thread, and leaves the count at zero, or it
// stops the handler.
class HandlerInsideAWaitWithABrokenSignal : public ProgramHandlerInsideAWait {};

TEST_P(HandlerInsideAWaitWithABrokenSignal, IsRefusedOrStoppedNeverLeftRunning)
{
    sigset_t none;
    sigemptyset(&none);
    installHandler(none);
    startTargetWithHandlerInsideItsWait();
    for (const BrokenSignalCase &broken : kBrokenSignals) {
        SCOPED_TRACE(broken.name);
        broken.breakSignal();
        const DWORD suspended = SuspendThread(target_->handle());
        const DWORD count = win32_posix::test_hooks::suspendCount(target_->handle());
        const bool parked = targetIsParked();
        const bool stands = handlerStands();
        broken.mendSignal();
        if (broken.refused) {
            EXPECT_EQ(suspended, kRefused);
            EXPECT_EQ(count, 0u) << "the refused suspension left its count behind";
            EXPECT_FALSE(stands) << "refused, the handler must run on";
        } else {
            EXPECT_EQ(suspended, 0u);
            EXPECT_TRUE(parked) << "SuspendThread reported a stop it did not bring about";
            EXPECT_TRUE(stands) << "the handler ran while its thread was suspended";
            EXPECT_EQ(ResumeThread(target_->handle()), 1u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, HandlerInsideAWaitWithABrokenSignal,
    ::testing::Values(HandlerInWaitCase{"Sleep", LayerWait::sleep, false, false},
                      HandlerInWaitCase{"Section", LayerWait::section, false, false},
                      HandlerInWaitCase{"WaitForSingleObject", LayerWait::thread, false, false}),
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
    {"sigtimedwait",
     [](DWORD ms) {
         sigset_t neverSent;
         sigemptyset(&neverSent);
         sigaddset(&neverSent, SIGUSR2);
         const timespec timeout{static_cast<time_t>(ms / 1000),
                                static_cast<long>(ms % 1000) * 1'000'000};
         return failedWithEintr(sigtimedwait(&neverSent, nullptr, &timeout));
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

// A handler of the program's own, which the layer must replace; it is never
// run, only told apart from the layer's.
void programsOwnHandler(int)
{
}

// A death test runs this binary again. Where the kernel cannot execute it
// (a binary for another architecture, run here through an emulator that the
// kernel has not been told to start for such files), that fails, and the
// reason is the error of the attempt; empty where it can.
std::string whyThisBinaryCannotRunAgain()
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return std::strerror(errno);
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execl("/proc/self/exe", "/proc/self/exe", "--gtest_list_tests", "--gtest_filter=-*",
              static_cast<char *>(nullptr));
        const int error = errno;
        (void)!write(report[1], &error, sizeof error);
        _exit(127);
    }
    close(report[1]);
    int error = 0;
    if (child < 0)
        error = errno;
    else if (read(report[0], &error, sizeof error) != sizeof error)
        error = 0;  // the exec succeeded and closed the pipe
    close(report[0]);
    if (child > 0)
        waitpid(child, nullptr, 0);
    return error == 0 ? std::string() : std::strerror(error);
}

// A debugger passes the suspend signal on as it comes, with no stop and no
// word, so that a program that suspends its running threads can be debugged
// without telling the debugger about it. Run here: gdb, on this binary, over
// a test that suspends a running thread fifty times.
TEST(SuspendSignal, PassesThroughADebuggerUnremarked)
{
    SKIP_WHERE_SIGNALS_BREAK_TLS();
    if (std::system("gdb --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "gdb is not installed";
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string command =
        std::string("timeout 100 gdb -nx -batch -ex run --args '") + self +
        "' --gtest_filter=SuspendThread.ReturnsOnlyOnceTheTargetHasStopped 2>&1";
    FILE *gdb = popen(command.c_str(), "r");
    ASSERT_NE(gdb, nullptr);
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, gdb)) > 0;)
        output.append(buffer, n);
    pclose(gdb);
    if (output.find("[ RUN      ]") == std::string::npos)
        GTEST_SKIP() << "gdb cannot run this binary here:\n" << output;
    EXPECT_EQ(output.find("received signal"), std::string::npos) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(SuspendSignal, ReplacesAHandlerTheProgramInstalledBeforeTheFirstThread)
{
    if (const std::string why = whyThisBinaryCannotRunAgain(); !why.empty())
        GTEST_SKIP()
            << "a death test runs the test binary again, which this system cannot execute: " << why;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            struct sigaction mine {};
            mine.sa_handler = programsOwnHandler;
            sigaction(win32_posix::test_hooks::suspendSignal(), &mine, nullptr);
            HANDLE thread = CreateThread(nullptr, 0, test::returnAtOnce, nullptr, 0, nullptr);
            WaitForSingleObject(thread, INFINITE);
            struct sigaction now {};
            sigaction(win32_posix::test_hooks::suspendSignal(), nullptr, &now);
            std::_Exit(now.sa_handler != programsOwnHandler ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

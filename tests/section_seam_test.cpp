// Critical sections in the interleavings that decide their promises but that
// the scheduler gives only now and then: threads arriving while another one
// spins, a spinner overtaken between seeing the section free and taking it,
// a waiter suspended just after a release woke it. The layer's seams
// (seam_watch.h) hold a thread at such a point while the test orders the
// others around it, and count each thread's futex calls: a thread that got
// in without one got in without the kernel.
#include "futex.h"
#include "seam_watch.h"
#include "section_policy.h"
#include "spin_calibration.h"
#include "support.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using test::eventually;
using test::reachesAWait;
using test::SeamCounts;
using test::TestThread;
using win32_posix::test_hooks::Seam;

class SectionSeams : public test::SectionTest {
protected:
    test::SeamWatch watch;
};

// A thread that takes part in the watch: it enters the section once, runs
// inside() there, and leaves. One made waiting for its turn does nothing
// until it is let in, or sent away without entering.
class Entrant {
public:
    enum class Start { atOnce, onItsTurn };

    explicit Entrant(LPCRITICAL_SECTION section, Start start = Start::atOnce,
                     std::function<void()> inside = nullptr)
        : turn_(start == Start::atOnce ? Turn::enter : Turn::wait), inside_(std::move(inside)),
          thread_([this, section] {
              Turn turn;
              while ((turn = turn_.load()) == Turn::wait)
                  std::this_thread::yield();
              if (turn == Turn::leave)
                  return;
              test::seamCounts = &counts;
              EnterCriticalSection(section);
              entered = true;
              if (inside_)
                  inside_();
              LeaveCriticalSection(section);
              test::seamCounts = nullptr;
          })
    {
    }

    void letIn() { turn_ = Turn::enter; }
    void sendAway() { turn_ = Turn::leave; }
    HANDLE handle() const { return thread_.handle(); }
    bool ends() const { return thread_.ends(); }

    SeamCounts counts;
    std::atomic<bool> entered{false};

private:
    enum class Turn { wait, enter, leave };
    std::atomic<Turn> turn_;
    std::function<void()> inside_;
    TestThread thread_;  // last, so that it starts once the rest exists
};

// A release enters the kernel only while a thread may be asleep on the
// section. Each round the taker sleeps on the section until the test's
// thread leaves it; once it has the section, nobody else waits for it, so
// neither its release nor a long run of enters and leaves after it may wake
// anybody.
TEST_F(SectionSeams, ReleasesEnterTheKernelOnlyWhileAThreadMaySleep)
{
    constexpr int kRounds = 20;
    constexpr int kLaterReleases = 1000;
    std::atomic<int> round{-1}, finished{-1};
    std::atomic<long> wakes{0};
    SeamCounts takerCounts;
    TestThread taker([&] {
        test::seamCounts = &takerCounts;
        for (int r = 0; r < kRounds; ++r) {
            ASSERT_TRUE(eventually([&] { return round == r; }));
            EnterCriticalSection(&section);
            const long before = takerCounts.futexWakes;
            LeaveCriticalSection(&section);
            for (int i = 0; i < kLaterReleases; ++i) {
                EnterCriticalSection(&section);
                LeaveCriticalSection(&section);
            }
            wakes += takerCounts.futexWakes - before;
            finished = r;
        }
        test::seamCounts = nullptr;
    });
    for (int r = 0; r < kRounds; ++r) {
        EnterCriticalSection(&section);
        round = r;
        ASSERT_TRUE(reachesAWait(taker)) << "round " << r;
        LeaveCriticalSection(&section);
        ASSERT_TRUE(eventually([&] { return finished == r; })) << "round " << r;
    }
    EXPECT_TRUE(taker.ends());
    EXPECT_EQ(wakes, 0) << "with nobody waiting, releases asked the kernel for a wake";
}

// Every thread that finds the section held spins on it, since watching the
// section is the quickest way in: one that spins when the section comes free
// gets in without a futex call. Here no spin runs out, so each arrival is
// still spinning when the section comes free, however slowly the threads are
// scheduled; and no two changes of hands come close enough together to send
// a spinner to nap, since each spinner sees at most one before it gets in.
struct SpinCase {
    const char *name;
    // For each time the test holds the section, how many threads arrive.
    std::vector<int> holds;
};

class SpinHandOver : public SectionSeams, public ::testing::WithParamInterface<SpinCase> {};

TEST_P(SpinHandOver, LetsEveryArrivalInWithoutTheKernel)
{
    win32_posix::test_hooks::letSpinsRunOut(false);
    const std::vector<int> &holds = GetParam().holds;
    for (std::size_t h = 0; h < holds.size(); ++h) {
        EnterCriticalSection(&section);
        std::vector<std::unique_ptr<Entrant>> arrivals;
        for (int a = 0; a < holds[h]; ++a) {
            arrivals.push_back(std::make_unique<Entrant>(&section));
            const SeamCounts &counts = arrivals.back()->counts;
            // It has chosen once it spins or goes to the kernel.
            EXPECT_TRUE(eventually([&] { return counts.spins > 0 || counts.futexWaits > 0; }));
            EXPECT_GT(counts.spins, 0) << "hold " << h << ", arrival " << a;
        }
        LeaveCriticalSection(&section);
        for (int a = 0; a < holds[h]; ++a) {
            EXPECT_TRUE(arrivals[a]->ends()) << "hold " << h << ", arrival " << a;
            EXPECT_EQ(arrivals[a]->counts.futexWaits, 0)
                << "hold " << h << ", arrival " << a
                << ": spinning as the section came free, it still went to the kernel";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SpinHandOver,
                         ::testing::Values(SpinCase{"TwoArrivingDuringOneHold", {2}},
                                           SpinCase{"OneArrivingDuringEachOfTwoHolds", {1, 1}}),
                         [](const auto &info) { return std::string(info.param.name); });

// A spinner that saw the section free may find it taken by the time it acts,
// so it must take the section only if it is still free, in one atomic step.
// The spinner is held between its look and its take while this thread takes
// the section; let go, it must look again, not get in, until this thread has
// left.
TEST_F(SectionSeams, ASpinnerTakesTheSectionOnlyIfNobodyTookItSinceItsLook)
{
    win32_posix::test_hooks::letSpinsRunOut(false);
    std::atomic<bool> testThreadInside{false}, overlapped{false};
    EnterCriticalSection(&section);
    watch.holdAt(Seam::spinSawItFree);
    Entrant spinner(&section, Entrant::Start::atOnce,
                    [&] { overlapped = testThreadInside.load(); });
    EXPECT_TRUE(eventually([&] { return spinner.counts.spins > 0; }));
    LeaveCriticalSection(&section);
    ASSERT_TRUE(watch.holdsOne());

    EnterCriticalSection(&section);
    testThreadInside = true;
    const int looksBefore = spinner.counts.looks;
    watch.letGo();
    EXPECT_TRUE(eventually([&] { return spinner.entered || spinner.counts.looks > looksBefore; }));
    EXPECT_FALSE(spinner.entered) << "got in although the section was taken since its look";
    testThreadInside = false;
    LeaveCriticalSection(&section);
    EXPECT_TRUE(spinner.ends());
    EXPECT_TRUE(spinner.entered);
    EXPECT_FALSE(overlapped);
}

// A waiter that the section has passed by often enough claims it, and every
// other thread leaves the free section to the claimer for a little while.
// Suspended while it spins with its claim, the claimer must hold back nobody
// for longer than that: a newcomer gets the section, as thread A gets its
// section back in the program while the suspended B waited. The claimer is
// held between its look and its take while this thread takes and leaves the
// section more often than a waiter's patience allows, and let go once this
// thread holds it again, so that it finds the section taken and claims it.
TEST_F(SectionSeams, AClaimerSuspendedWhileItSpinsHoldsNobodyBack)
{
    SKIP_WHERE_SIGNALS_BREAK_TLS();
    win32_posix::test_hooks::letSpinsRunOut(false);
    EnterCriticalSection(&section);
    watch.holdAt(Seam::spinSawItFree);
    Entrant claimer(&section);
    EXPECT_TRUE(eventually([&] { return claimer.counts.spins > 0; }));
    LeaveCriticalSection(&section);
    ASSERT_TRUE(watch.holdsOne());
    for (std::uint32_t pass = 0; pass < win32_posix::Patience::kMostPasses; ++pass) {
        EnterCriticalSection(&section);
        LeaveCriticalSection(&section);
    }
    EnterCriticalSection(&section);
    const int looksBefore = claimer.counts.looks;
    watch.letGo();
    ASSERT_TRUE(eventually([&] { return claimer.counts.looks > looksBefore + 1; }));
    ASSERT_EQ(SuspendThread(claimer.handle()), 0u);
    LeaveCriticalSection(&section);

    Entrant newcomer(&section);
    EXPECT_TRUE(newcomer.ends()) << "waited for the suspended claimer";
    EXPECT_TRUE(newcomer.entered);
    // Held back by the claim, then past it: a newcomer that took the free
    // section at once would show that no claim stood.
    EXPECT_GE(newcomer.counts.looks.load(), static_cast<int>(win32_posix::spinLengths().holdBack))
        << "the claimer's claim did not hold the newcomer back";
    EXPECT_FALSE(claimer.entered) << "entered while suspended";
    EXPECT_EQ(ResumeThread(claimer.handle()), 1u);
    EXPECT_TRUE(claimer.ends());
    EXPECT_TRUE(claimer.entered);
}

// The first contended enter of every thread needs to know what a spin's look
// is worth, which the first of them measures. A thread stopped in the middle
// of that measurement, held at its seam as a suspension would hold it, must
// keep no other thread's first contended enter waiting: nothing a stopped
// thread can hold guards the figure.
TEST_F(SectionSeams, AThreadStoppedWhileItMeasuresTheSpinHoldsBackNoOtherThreadsFirstWait)
{
    // As if no enter of this process had been contended yet.
    win32_posix::spinLooksPerMicrosecond.store(0);
    CRITICAL_SECTION other;
    InitializeCriticalSection(&other);
    watch.holdAt(Seam::spinCalibrates);
    EnterCriticalSection(&section);
    Entrant measuring(&section);
    ASSERT_TRUE(watch.holdsOne()) << "the first contended enter did not measure the spin";

    EnterCriticalSection(&other);
    Entrant next(&other);
    EXPECT_TRUE(eventually([&] { return next.counts.spins > 0; }));
    LeaveCriticalSection(&other);
    EXPECT_TRUE(next.ends()) << "waited for the thread stopped while it measured";
    EXPECT_TRUE(next.entered);
    EXPECT_FALSE(measuring.entered);

    watch.letGo();
    LeaveCriticalSection(&section);
    EXPECT_TRUE(measuring.ends());
    EXPECT_TRUE(measuring.entered);
}

// Two waiters asleep on the section; one of them is suspended, and the other
// must still get the section as soon as it is free, not once the suspended
// one is resumed. Suspended before the release, the waiter takes no part in
// it; woken by the release and suspended before it could look at the
// section, it holds the release's only wake, and must pass it on. That
// waiter is held, asleep, as it comes back from the kernel, and let go as
// the suspender, its count raised, first wakes it: from then on it runs only
// the wait's own steps, so the suspender never takes it for a thread that a
// handler of the program's holds, and never stops it with the signal.
struct WaiterCase {
    const char *name;
    bool suspendedOnceWoken;
};

class OneWaiterSuspended : public SectionSeams, public ::testing::WithParamInterface<WaiterCase> {};

TEST_P(OneWaiterSuspended, LeavesTheOtherToGoOn)
{
    // A suspender wakes its target through the target's futex bit, which
    // threads whose ids are 30 apart share: a second waiter with the same
    // bit would be woken by the suspension itself and hide a lost wake.
    std::vector<std::unique_ptr<Entrant>> candidates;
    Entrant *waiters[2] = {};
    pid_t tids[2] = {};
    std::uint32_t firstBit = 0;
    for (int found = 0; found < 2;) {
        candidates.push_back(std::make_unique<Entrant>(&section, Entrant::Start::onItsTurn));
        Entrant &candidate = *candidates.back();
        pid_t tid = 0;
        ASSERT_TRUE(eventually([&] {
            return (tid = win32_posix::test_hooks::kernelThreadId(candidate.handle())) != 0;
        }));
        const std::uint32_t bit = win32_posix::futexThreadBit(tid);
        if (found == 1 && bit == firstBit) {
            candidate.sendAway();
            continue;
        }
        firstBit = bit;
        tids[found] = tid;
        waiters[found++] = &candidate;
    }
    for (auto &candidate : candidates) {
        if (candidate.get() != waiters[0] && candidate.get() != waiters[1]) {
            EXPECT_TRUE(candidate->ends());
        }
    }

    // Both asleep in the kernel, so that the release's wake is the only
    // thing that ends either sleep: one that had not gone to sleep yet would
    // come back by itself, since the release changes the word.
    EnterCriticalSection(&section);
    for (int w = 0; w < 2; ++w) {
        waiters[w]->letIn();
        ASSERT_TRUE(eventually([&] {
            return win32_posix::test_hooks::threadIsWaiting(waiters[w]->handle()) &&
                   test::kernelState(tids[w]) == 'S';
        }));
    }
    Entrant *suspended = waiters[0];
    if (!GetParam().suspendedOnceWoken) {
        ASSERT_EQ(SuspendThread(suspended->handle()), 0u);
        LeaveCriticalSection(&section);
    } else {
        test::SeamHold &woken = watch.holdAt(Seam::sleepReturned);
        LeaveCriticalSection(&section);
        ASSERT_TRUE(woken.holdsOne()) << "the release woke neither waiter";
        suspended = woken.held() == &waiters[0]->counts ? waiters[0] : waiters[1];
        // SuspendThread returns once its target stops, and the held waiter
        // stops only once let go: it is let go as its suspender first wakes it.
        SeamCounts suspenderCounts;
        woken.letGoWhen(Seam::stopWake, &suspenderCounts);
        std::atomic<DWORD> previous{test::kRefused};
        TestThread suspender([&] {
            test::seamCounts = &suspenderCounts;
            previous = SuspendThread(suspended->handle());
            test::seamCounts = nullptr;
        });
        EXPECT_TRUE(suspender.ends());
        EXPECT_EQ(previous, 0u);
    }
    Entrant *other = suspended == waiters[0] ? waiters[1] : waiters[0];
    EXPECT_TRUE(other->ends()) << "the waiter left running slept on in front of a free section";
    EXPECT_FALSE(suspended->entered) << "entered while suspended";
    EXPECT_EQ(ResumeThread(suspended->handle()), 1u);
    EXPECT_TRUE(suspended->ends());
    EXPECT_TRUE(suspended->entered);
}

INSTANTIATE_TEST_SUITE_P(Cases, OneWaiterSuspended,
                         ::testing::Values(WaiterCase{"BeforeTheRelease", false},
                                           WaiterCase{"OnceTheReleaseWokeIt", true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

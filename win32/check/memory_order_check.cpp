// The memory-order check: the layer's own lock (section_locks.h), owner word,
// state word (suspend_state.h) and event count (event_count.h), compiled on
// the model platform (model_platform.h) and run under Relacy, which tries
// interleavings of a few threads and, for each, the values that the C++
// memory model lets every load read. It fails on a data race on plain data
// (rl::var), on a deadlock (every thread blocked: a lost wake-up), and on a
// failed RL_ASSERT. scripts/check-memory-orders builds it as it stands and
// once for each planted weakening (a FAULT_ switch of model_platform.h), and
// fails unless the first passes and each of the others is caught.
//
// Which check covers which memory-order claim:
//
//  - Relacy, here: the take's compare-and-swap and the release's exchange
//    order a section's data (the recursion count, what the section guards)
//    between owners; the hand-on rule keeps a wake that a suspended waiter
//    took from being lost; the suspension word's lower, changeAtZero and park
//    compare-and-swaps order what a thread did before it stopped before what
//    its suspender does, and what a resumer did before what the thread does
//    next; the event count's read of its sleepers sees a sleeper that
//    counted itself before the condition it waits for came true. And two
//    rules that are no memory order: the hand-on rule itself, and a
//    suspender's wakes through the thread bit until its target stops.
//  - spin's fault switches (win32/model/*.pml): the sleeper's recheck of the
//    lock word after counting itself (FAULT_COUNT_AFTER_COMPARE) and the
//    hand-on check's read of the word a release freed
//    (FAULT_UNORDERED_HAND_ON_CHECK).
//  - the kernel's documented barriers, which both checks take as given: the
//    full barrier of futex_wait before it compares the word, the ordering of
//    a waker's stores before a woken thread's loads, and the ordering of a
//    signal's delivery after its sender's writes.
//
// What neither can show. Relacy runs each thread's steps in program order
// and lets a read-modify-write read only the newest value of its word, so it
// cannot show store buffering through a read-modify-write (an increment that
// a later load of another word overtakes), nor data published with
// sequential consistency but read through a relaxed flag. Those are the two
// steps that the code says the kernel orders (the recheck, the hand-on
// check); for them the spin models' fault switches stay the check, and spin
// runs every step in one total order. Neither check covers more threads,
// rounds or suspensions than its own, the signal-driven stops (only the
// waits', the start's and the end's), or the deferral zones.
//
// The enter and leave of a section (critical_section.cpp) are restated
// below, ten lines over the same owner word and lock, since the real ones
// live in the layer's library with its thread identities.
#include "model_platform.h"

#include "section_locks.h"

#include <cstdio>
#include <cstring>
#include <sstream>

namespace win32_posix::model {
namespace {

using Lock = BasicFreeOnReleaseLock<Platform>;
using Owner = BasicOwnerWord<Platform>;

ThreadIdentity identityOf(unsigned index)
{
    return ThreadIdentity{index} + 1;
}

// A section: the owner word, the recursion count and the lock, entered and
// left as critical_section.cpp does.
struct Section {
    Owner owner;
    rl::var<std::uint32_t> recursion;
    Lock lock;

    void enter(ThreadIdentity self)
    {
        if (owner.isHeldBy(self)) {
            recursion($) = recursion($) + 1;
            return;
        }
        if (!lock.tryAcquire())
            lock.acquireContended(owner);
        owner.take(self);
        recursion($) = 1;
    }
    void leave(ThreadIdentity self)
    {
        RL_ASSERT(owner.isHeldBy(self));
        recursion($) = recursion($) - 1;
        if (recursion($) > 0)
            return;
        owner.leave(self);
        lock.release();
    }
};

// Threads enter a section, once nested, and leave it, and enter it again;
// each time inside they change what it guards. A race on that or on the
// recursion count is a take or release that does not order the owners; a
// deadlock is a lost wake.
template <rl::thread_id_t kCount>
struct MutualExclusion : rl::test_suite<MutualExclusion<kCount>, kCount> {
    Section section;
    rl::var<int> guarded;

    void before() { guarded($) = 0; }
    void thread(unsigned index)
    {
        const ThreadIdentity self = identityOf(index);
        section.enter(self);
        section.enter(self);
        guarded($) = guarded($) + 1;
        section.leave(self);
        section.leave(self);
        section.enter(self);
        guarded($) = guarded($) + 1;
        section.leave(self);
    }
    void after() { RL_ASSERT(guarded($) == 2 * static_cast<int>(kCount)); }
};

// Thread 0 holds the section while threads 1 and 2 go to sleep on it,
// suspends thread 1, leaves, and resumes thread 1 only once thread 2 has
// been in and out. The release wakes one sleeper; if that is the suspended
// thread 1, it must hand the wake on to thread 2, or every thread waits for
// ever.
struct HandOn : rl::test_suite<HandOn, 3> {
    Section section;
    Thread first{1};
    Thread second{2};
    BasicEventCount<Platform> secondDone;
    Atomic<bool> secondIsDone{false};
    Word held{0};  // thread 0 holds the section: the others may come

    void before()
    {
        records[1] = &first;
        records[2] = &second;
    }
    void after()
    {
        records[1] = nullptr;
        records[2] = nullptr;
    }
    static bool waiting(const Thread &thread)
    {
        return (thread.state() & Thread::SuspendState::kWaiting) != 0;
    }
    void thread(unsigned index)
    {
        const ThreadIdentity self = identityOf(index);
        if (index != 0) {
            while (held.load() == 0)
                futexWait(held, 0, kWakeBit);
        }
        section.enter(self);
        if (index == 0) {
            held.store(1);
            futexWake(held, INT_MAX, kWakeBit);
            while (!waiting(first) || !waiting(second))
                rl::yield(1, $);
            std::uint32_t before = 0;
            RL_ASSERT(first.raise(before));
            section.leave(self);
            secondDone.waitUntil([&] { return secondIsDone.load(); }, Deadline::never());
            first.lower();
            return;
        }
        section.leave(self);
        if (index == 2) {
            secondIsDone.store(true);
            secondDone.wakeAll();
        }
    }
};

// A target and its suspender. The suspender suspends the target twice, each
// time waiting for the stop (through the target's thread bit while it is
// marked waiting, again and again) and reading what the target wrote, then
// resumes it; then lets the target's wait end and waits for its end. The
// target writes before each place where it may stop, and after its wait.
struct Handshake : rl::test_suite<Handshake, 2> {
    Thread target{1};
    Word go{0};
    rl::var<int> written;

    void before()
    {
        records[1] = &target;
        written($) = 0;
    }
    void after() { records[1] = nullptr; }
    void thread(unsigned index)
    {
        if (index == 1) {
            target.enterRoutine();
            written($) = 1;
            target.atSignal();
            while (go.load() == 0)
                Platform::wait(go, 0, Deadline::never());
            written($) = 2;
            target.atSignal();
            target.finish();
            return;
        }
        for (int round = 0; round < 2; ++round) {
            std::uint32_t before = 0;
            if (!target.raise(before))
                break;
            target.waitForStop();
            RL_ASSERT(written($) <= 1);
            target.lower();
        }
        go.store(1);
        Platform::wake(go, INT_MAX);
        target.waitForEnd();
        RL_ASSERT(written($) == 2);
    }
};

struct Run {
    const char *name;
    bool (*simulate)(rl::test_params &);
    rl::scheduler_type_e scheduler;
    rl::iteration_t iterations;  // for the random scheduler
    unsigned bound;              // for the context-bound one
};

// The random scheduler seeds each execution with its number, so every run
// tries the same executions.
const Run kRuns[] = {
    {"two threads, random", rl::simulate<MutualExclusion<2>>, rl::sched_random, 200000, 0},
    {"two threads, context bound 4", rl::simulate<MutualExclusion<2>>, rl::sched_bound, 0, 4},
    {"three threads, random", rl::simulate<MutualExclusion<3>>, rl::sched_random, 200000, 0},
    {"three threads, context bound 2", rl::simulate<MutualExclusion<3>>, rl::sched_bound, 0, 2},
    {"hand-on, random", rl::simulate<HandOn>, rl::sched_random, 200000, 0},
    {"hand-on, context bound 1", rl::simulate<HandOn>, rl::sched_bound, 0, 1},
    {"handshake, random", rl::simulate<Handshake>, rl::sched_random, 200000, 0},
    {"handshake, context bound 3", rl::simulate<Handshake>, rl::sched_bound, 0, 3},
};

}  // namespace
}  // namespace win32_posix::model

int main(int argc, char **argv)
{
    using namespace win32_posix::model;
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        std::puts("usage: memory_order_check\n"
                  "Runs each check in turn; exits with 1 at the first that fails.");
        return 0;
    }
    std::ostringstream quiet;
    for (const Run &run : kRuns) {
        rl::test_params params;
        params.search_type = run.scheduler;
        params.iteration_count = run.iterations;
        params.context_bound = run.bound;
        params.progress_stream = &quiet;
        std::printf("=== %s\n", run.name);
        std::fflush(stdout);
        if (!run.simulate(params)) {
            std::printf("=== failed: %s\n", run.name);
            return 1;
        }
    }
    std::puts("=== all passed");
    return 0;
}

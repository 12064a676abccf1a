// The platform (win32/src/platform.h) that the memory-order check compiles the
// layer's headers on: Relacy's atomics behind std::atomic's interface, a model
// of the Linux futex with its wake bitsets, the suspendable wait of
// suspension.cpp reduced to the state word's steps, and the memory orders,
// each of which a FAULT_ switch weakens (memory_order_check.cpp says which
// check catches it).
//
// The futex is modelled by what the kernel documents. A wait makes a full
// barrier, compares the word and joins the word's queue in one step, and
// carries a bitset; a wake makes a full barrier and takes up to n sleepers
// whose bitsets share a bit with its own out of the queue, any of them, and
// orders what the waker did before it before whatever a woken thread does next
// (kernel/futex/waitwake.c, and "Sleep and wake-up functions" in
// Documentation/memory-barriers.txt). The wait's barrier is the futex's own
// promise, that a wake is never lost between a store to the word and a waiter's
// compare; without it even the layer as it stands loses wakes here. It also
// orders whatever the waiter did before, so that the sleeper's recheck of the
// lock word, whose job is that ordering, cannot be shown wanting here: that
// stays the section model's. Waiters carry the wake bit and their thread's bit,
// nappers their thread's bit alone, as futex.cpp has it. A timed wait is taken
// to reach its deadline at once, so a nap returns straight away and a wait with
// a deadline gives up as soon as it looks: Relacy's tree search does not take
// timed blocking, and a sleep that ends early is what a slow thread sees
// anyway. Waits never return spuriously here; the layer's loops would absorb
// it, and leaving it out keeps the search small.
#pragma once

#include "relacy_parts.h"

#include "event_count.h"
#include "platform.h"
#include "section_policy.h"
#include "suspend_state.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>

namespace win32_posix::model {

// Relacy's threads: at most this many in any check.
constexpr int kThreads = 4;
constexpr std::uint32_t kWakeBit = 1u << 0;

constexpr std::uint32_t threadBit(unsigned index)
{
    return 1u << (1 + index);
}

inline unsigned currentThread()
{
    return static_cast<unsigned>(rl::ctx().threadx_->index_);
}

// Where in the layer's code an atomic operation was made: its caller's
// place, as a default argument takes it.
struct At {
    // NOLINTNEXTLINE(google-explicit-constructor): made only as a default argument
    At(const char *file = __builtin_FILE(), unsigned line = __builtin_LINE(),
       const char *function = __builtin_FUNCTION())
        : file(file), line(line), function(function)
    {
    }
    const char *file;
    unsigned line;
    const char *function;
};

inline rl::debug_info where(const At &at)
{
    return rl::debug_info(at.function, at.file, at.line);
}

constexpr rl::memory_order relacyOrder(std::memory_order order)
{
    switch (order) {
    case std::memory_order_relaxed:
        return rl::mo_relaxed;
    case std::memory_order_consume:
        return rl::mo_consume;
    case std::memory_order_acquire:
        return rl::mo_acquire;
    case std::memory_order_release:
        return rl::mo_release;
    case std::memory_order_acq_rel:
        return rl::mo_acq_rel;
    case std::memory_order_seq_cst:
        break;
    }
    return rl::mo_seq_cst;
}

// The sleepers of one futex word, as the kernel queues them.
class FutexQueue {
public:
    void add(unsigned thread, std::uint32_t bits)
    {
        RL_ASSERT(count_ < kThreads);
        sleepers_[count_++] = {thread, bits};
    }
    void remove(unsigned thread)
    {
        for (int i = 0; i < count_; ++i) {
            if (sleepers_[i].thread == thread) {
                sleepers_[i] = sleepers_[--count_];
                return;
            }
        }
    }
    // Takes one sleeper that carries any of bits out of the queue, any of
    // them; kThreads where there is none.
    unsigned take(std::uint32_t bits, rl::context &c)
    {
        int matching[kThreads];
        int found = 0;
        for (int i = 0; i < count_; ++i) {
            if ((sleepers_[i].bits & bits) != 0)
                matching[found++] = i;
        }
        if (found == 0)
            return kThreads;
        const int chosen =
            matching[found == 1 ? 0 : c.rand(static_cast<unsigned>(found), rl::sched_type_user)];
        const unsigned thread = sleepers_[chosen].thread;
        sleepers_[chosen] = sleepers_[--count_];
        return thread;
    }
    rl::sync_var<kThreads> &wakes() { return wakes_; }

private:
    struct Sleeper {
        unsigned thread;
        std::uint32_t bits;
    };
    Sleeper sleepers_[kThreads]{};
    int count_ = 0;
    rl::sync_var<kThreads> wakes_;
};

// std::atomic's interface on Relacy's atomic, each operation naming the line
// of the layer's that made it in Relacy's history; a 32-bit one doubles as a
// futex word.
template <class T>
class Atomic {
public:
    Atomic() = default;
    Atomic(T value) : atomic_(value) {}  // NOLINT(google-explicit-constructor): as std::atomic
    Atomic(const Atomic &) = delete;
    Atomic &operator=(const Atomic &) = delete;

    T load(std::memory_order order = std::memory_order_seq_cst, At at = At()) const
    {
        return atomic_.load(relacyOrder(order), where(at));
    }
    void store(T value, std::memory_order order = std::memory_order_seq_cst, At at = At())
    {
        atomic_.store(value, relacyOrder(order), where(at));
    }
    T exchange(T value, std::memory_order order = std::memory_order_seq_cst, At at = At())
    {
        return atomic_.exchange(value, relacyOrder(order), where(at));
    }
    bool compare_exchange_weak(T &expected, T desired,
                               std::memory_order order = std::memory_order_seq_cst, At at = At())
    {
        return atomic_.compare_exchange_weak(expected, desired, relacyOrder(order), where(at));
    }
    bool compare_exchange_strong(T &expected, T desired,
                                 std::memory_order order = std::memory_order_seq_cst, At at = At())
    {
        return atomic_.compare_exchange_strong(expected, desired, relacyOrder(order), where(at));
    }
    T fetch_add(T value, std::memory_order order = std::memory_order_seq_cst, At at = At())
    {
        return atomic_.fetch_add(value, relacyOrder(order), where(at));
    }
    T fetch_sub(T value, std::memory_order order = std::memory_order_seq_cst, At at = At())
    {
        return atomic_.fetch_sub(value, relacyOrder(order), where(at));
    }
    T fetch_or(T value, std::memory_order order = std::memory_order_seq_cst, At at = At())
    {
        return atomic_.fetch_or(value, relacyOrder(order), where(at));
    }
    T fetch_and(T value, std::memory_order order = std::memory_order_seq_cst, At at = At())
    {
        return atomic_.fetch_and(value, relacyOrder(order), where(at));
    }

    FutexQueue &queue() const { return queue_; }

private:
    mutable rl::atomic<T> atomic_;
    mutable FutexQueue queue_;
};

using Word = Atomic<std::uint32_t>;

// futexWait and futexNap's comparison and sleep; the deadline of a nap has
// always passed (see the top).
inline void futexWait(const Word &word, std::uint32_t seen, std::uint32_t bits)
{
    rl::context &c = rl::ctx();
    c.sched();
    c.atomic_thread_fence_seq_cst();
    {
        rl::preemption_disabler inKernel(c);
        if (word.load(std::memory_order_relaxed) != seen)
            return;
        word.queue().add(currentThread(), bits);
    }
    const rl::unpark_reason reason = c.park_current_thread(false, false, false, $);
    RL_ASSERT(reason == rl::unpark_reason_normal);
    word.queue().wakes().acquire(c.threadx_);
}

inline int futexWake(const Word &word, int count, std::uint32_t bits)
{
    rl::context &c = rl::ctx();
    c.sched();
    c.atomic_thread_fence_seq_cst();
    int woken = 0;
    for (; woken < count; ++woken) {
        const unsigned thread = word.queue().take(bits, c);
        if (thread == kThreads)
            break;
        if (woken == 0)
            word.queue().wakes().release(c.threadx_);
        c.unpark_thread(static_cast<rl::thread_id_t>(thread), false, $);
    }
    return woken;
}

// A deadline: never, or one that has passed by the time anyone looks at it,
// once the looking thread has let the others run.
class Deadline {
public:
    static Deadline never() { return Deadline(false); }
    static Deadline soon() { return Deadline(true); }
    bool isNever() const { return !timed_; }
    bool passed() const
    {
        if (timed_)
            rl::yield(1, $);
        return timed_;
    }

private:
    explicit Deadline(bool timed) : timed_(timed) {}
    bool timed_;
};

// The memory orders of the layer, with the one a FAULT_ switch names weaker.
struct Orders : MemoryOrders {
#if defined(FAULT_TAKE_RELAXED)
    static constexpr std::memory_order take = std::memory_order_relaxed;
#elif defined(FAULT_TAKE_ACQUIRE)
    static constexpr std::memory_order take = std::memory_order_acquire;
#endif
#if defined(FAULT_RELEASE_RELAXED)
    static constexpr std::memory_order release = std::memory_order_relaxed;
#elif defined(FAULT_RELEASE_RELEASE)
    static constexpr std::memory_order release = std::memory_order_release;
#endif
#if defined(FAULT_MARK_RELAXED)
    static constexpr std::memory_order mark = std::memory_order_relaxed;
#endif
#if defined(FAULT_CLAIM_RELAXED)
    static constexpr std::memory_order claim = std::memory_order_relaxed;
#endif
#if defined(FAULT_WITHDRAW_RELAXED)
    static constexpr std::memory_order withdraw = std::memory_order_relaxed;
#endif
#if defined(FAULT_RAISE_RELAXED)
    static constexpr std::memory_order raise = std::memory_order_relaxed;
#endif
#if defined(FAULT_LOWER_RELAXED)
    static constexpr std::memory_order lower = std::memory_order_relaxed;
#endif
#if defined(FAULT_CHANGE_AT_ZERO_RELAXED)
    static constexpr std::memory_order changeAtZero = std::memory_order_relaxed;
#endif
#if defined(FAULT_PARK_RELAXED)
    static constexpr std::memory_order park = std::memory_order_relaxed;
#endif
#if defined(FAULT_WAKE_ALL_SLEEPERS_RELAXED)
    static constexpr std::memory_order wakeAllSleepers = std::memory_order_relaxed;
#endif
};

// The platform of every class the check compiles.
struct Platform : Orders {
    template <class T>
    using Atomic = model::Atomic<T>;
    using Deadline = model::Deadline;

    static void wait(const Word &word, std::uint32_t seen, const Deadline &deadline);
    static void nap(const Word &word, std::uint32_t seen, const Deadline &deadline);
    static int wake(const Word &word, int count) { return futexWake(word, count, kWakeBit); }
    static void wakeThread(const Word &word, std::uint32_t bit) { futexWake(word, INT_MAX, bit); }
    static void pause() { rl::yield(1, $); }
    static bool singleThreaded() { return false; }
    // Two looks in all, a quick stay of one and a hold-back of one, so that
    // each of a spin's ends (take, nap, sleep, claim) is a few steps away.
    // The nap is that of a thread that has left the section to a claimer: the
    // one after two quick stays in a row would take a third look, and it
    // ends in the same wait.
    static SpinLengths spinLengths() { return {1, 2, 1}; }
    // A clock on which every wait lasts longer than a waiter's patience, so
    // that a waiter that has napped or slept once claims the section.
    static std::chrono::steady_clock::time_point now()
    {
        static std::chrono::steady_clock::time_point ticks{};
        ticks += std::chrono::milliseconds(1);
        return ticks;
    }
    static Deadline nextNapEnd() { return Deadline::soon(); }
};

// A thread's suspension as suspension.cpp and suspender.cpp keep it, with
// the layer's own state word and event count: the steps of parking, of a
// suspendable wait (sleep, with its hand-on), and a suspender's raise, wait
// for the stop and resume. Signals are left out: a target stops only in its
// waits, at its start and end, and where a check says it takes the suspend
// signal (atSignal).
class Thread {
public:
    explicit Thread(unsigned index) : bit_(threadBit(index)) {}

    // The thread: parks while its count is above zero.
    void park()
    {
        if (!state_.park())
            return;
        stateChanged_.wakeAll();
        for (;;) {
            const std::uint32_t now = state_.load();
            if (SuspendState::countOf(now) == 0) {
                if (state_.unpark())
                    return;
                continue;
            }
            futexWait(state_.futexWord(), now, kWakeBit | bit_);
        }
    }

    template <class Transition>
    void stopUntil(Transition transition)
    {
        while (!transition())
            park();
    }

    // The thread, in a wait: suspendableWait and suspendableNap.
    void sleep(const Word &word, std::uint32_t seen, bool nap)
    {
        waitWord_.store(const_cast<Word *>(&word));  // Relacy's atomics take no const pointer
        stopUntil([&] { return state_.enterWait(nap); });
        if (!nap)
            futexWait(word, seen, kWakeBit | bit_);
        if (state_.leaveWait())
            return;
#if !defined(FAULT_NO_HAND_ON)
        if (!nap && word.load() != seen)
            futexWake(word, 1, kWakeBit);
#endif
        stopUntil([&] { return state_.leaveWait(); });
    }

    // The thread, where the suspend signal's handler would run.
    void atSignal()
    {
        constexpr std::uint32_t kNothingToDo =
            SuspendState::kOutsideRoutine | SuspendState::kStopDeferred | SuspendState::kParked;
        const std::uint32_t state = state_.load();
        if ((state & kNothingToDo) == 0 && SuspendState::countOf(state) != 0)
            park();
    }

    void enterRoutine()
    {
        stopUntil([&] { return state_.leaveRoutine(); });
    }
    void finish()
    {
        stopUntil([&] { return state_.enterExit(); });
        stopUntil([&] { return state_.end(); });
        stateChanged_.wakeAll();
    }

    // A suspender: raises the count; before says where the thread was.
    bool raise(std::uint32_t &before)
    {
        return state_.raise(before);
    }
    // A suspender: waits until the thread has stopped, waking it out of its
    // wait through its thread bit as long as it is marked Waiting, again at
    // every round, since a wake that comes before the thread is asleep is
    // lost (FAULT_WAKE_ONCE wakes it once only).
    void waitForStop()
    {
        const auto stopped = [&] {
            const std::uint32_t now = state_.load();
            return SuspendState::countOf(now) == 0 ||
                   (now & (SuspendState::kParked | SuspendState::kOutsideRoutine)) != 0;
        };
        [[maybe_unused]] bool woken = false;
        while (!stopped()) {
#if defined(FAULT_WAKE_ONCE)
            if (woken) {
                stateChanged_.waitUntil(stopped, Deadline::soon());
                continue;
            }
#endif
            if ((state_.load() & SuspendState::kWaiting) != 0) {
                Platform::wakeThread(*waitWord_.load(), bit_);
                woken = true;
            }
            stateChanged_.waitUntil(stopped, Deadline::soon());
        }
    }
    // A resumer: lowers the count, waking a parked thread at zero.
    void lower()
    {
        const std::uint32_t before = state_.lower();
        if (SuspendState::countOf(before) == 1) {
            if ((before & SuspendState::kParked) != 0)
                futexWake(state_.futexWord(), 1, kWakeBit);
            stateChanged_.wakeAll();
        }
    }
    void waitForEnd()
    {
        stateChanged_.waitUntil([&] { return (state_.load() & SuspendState::kEnded) != 0; },
                                Deadline::never());
    }

    using SuspendState = BasicSuspendState<Platform>;
    std::uint32_t state() const
    {
        return state_.load();
    }

private:
    const std::uint32_t bit_;
    SuspendState state_{false};
    BasicEventCount<Platform> stateChanged_;
    model::Atomic<Word *> waitWord_{nullptr};
};

// Each Relacy thread's record, where a check gives it one; the others wait
// as threads the layer did not start, which nobody suspends.
inline Thread *records[kThreads];

inline void Platform::wait(const Word &word, std::uint32_t seen, const Deadline &deadline)
{
    if (!deadline.isNever())
        return;
    if (Thread *self = records[currentThread()])
        self->sleep(word, seen, false);
    else
        futexWait(word, seen, kWakeBit);
}

inline void Platform::nap(const Word &word, std::uint32_t seen, const Deadline & /*deadline*/)
{
    if (Thread *self = records[currentThread()])
        self->sleep(word, seen, true);
}

}  // namespace win32_posix::model

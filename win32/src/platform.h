// What the section's lock, the owner word, a thread's state word and the
// event count are written against: the atomics, the memory order of each
// step whose order their protocols rely on, and, added by the units that
// bring them, the futex calls, the pause and the spin's lengths. Each of
// those classes takes the platform as a template parameter, so that the very
// headers the layer builds from also compile for the memory-order check
// (win32/check/), on a model of these primitives under the C++ memory model.
// The layer uses each class through an alias on its own platform, so that
// its code is what it would be with the primitives called directly.
//
// A leaf: it includes nothing of the layer's.
#pragma once

#include <atomic>

namespace win32_posix {

// The order of each atomic step that a protocol's argument names, where the
// step is written. The check plants each weakening by overriding one of
// these in a platform of its own, so that nothing but the constant differs.
struct MemoryOrders {
    // The lock word's take, by tryAcquire and by a waiter (section_locks.h).
    static constexpr std::memory_order take = std::memory_order_seq_cst;
    // The release's exchange of the lock word for free.
    static constexpr std::memory_order release = std::memory_order_seq_cst;
    // A sleeper's mark on a taken lock word.
    static constexpr std::memory_order mark = std::memory_order_seq_cst;
    // A waiter's claim on the section, and its withdrawal.
    static constexpr std::memory_order claim = std::memory_order_seq_cst;
    static constexpr std::memory_order withdraw = std::memory_order_seq_cst;
    // A suspender's raise of a thread's count (suspend_state.h).
    static constexpr std::memory_order raise = std::memory_order_seq_cst;
    // A resumer's lower of it.
    static constexpr std::memory_order lower = std::memory_order_seq_cst;
    // The thread's own transitions that fail while its count is above zero.
    static constexpr std::memory_order changeAtZero = std::memory_order_seq_cst;
    // The thread's mark that it has parked.
    static constexpr std::memory_order park = std::memory_order_seq_cst;
    // The event count's read of its sleepers as it wakes (event_count.h).
    static constexpr std::memory_order wakeAllSleepers = std::memory_order_seq_cst;
};

// The layer's atomics: the standard library's.
struct AtomicPlatform : MemoryOrders {
    template <class T>
    using Atomic = std::atomic<T>;
};

}  // namespace win32_posix

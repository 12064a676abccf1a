// How many looks of a spin make a microsecond on this machine. A look, a
// pause and a read of the section, takes from a few to tens of nanoseconds
// depending on the CPU, and reading a clock after each would cost about as
// much again, so a spin counts its looks (section_policy.h) and this measures
// once per process what they are worth, on CLOCK_MONOTONIC.
//
// Two things the measurement must not depend on. The clock's resolution: a
// clock that ticks in milliseconds (a jiffies clock source) reads a short run
// as no time at all, which would make a look worth nothing and a spin's
// budget endless; so the timed runs last a hundred ticks as clock_getres
// reports them, within a bound, a span shorter than a tick counts as a whole
// tick, and the result is capped at what any CPU can do. And suspension: the
// first contended enter of every thread needs the figure, and a thread
// suspended while it measured must hold none of them back, so nothing is
// locked here: each thread that finds the figure missing measures it itself
// and publishes it with a relaxed store, and a race between two
// measurements only lets the last one stand.
#pragma once

#include "seam.h"
#include "section_policy.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace win32_posix {

// One pause between two looks of a spin. It tells the core that the thread
// only waits, so that a sibling hyperthread gets its share and the look
// after a release is not thrown away as a memory-order mis-speculation.
// x86 has an instruction for it. On arm64, yield does nothing on most
// cores, so the pause is an isb, which stalls for a time of the same order.
// Elsewhere a compiler barrier keeps the loop a loop, so that any other
// architecture builds, spinning a little faster.
inline void spinPause() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("isb" ::: "memory");
#else
    asm volatile("" ::: "memory");
#endif
}

// A clock to measure with: its reading and its resolution, in nanoseconds.
struct SpinClock {
    std::int64_t (*nowNs)();
    std::int64_t resolutionNs;

    static std::int64_t monotonicNs() noexcept
    {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    }
    static SpinClock monotonic() noexcept
    {
        timespec resolution{};
        clock_getres(CLOCK_MONOTONIC, &resolution);
        return {monotonicNs,
                static_cast<std::int64_t>(resolution.tv_sec) * 1'000'000'000 + resolution.tv_nsec};
    }
};

// A look is at least a pause and a load, which no CPU does in under a
// nanosecond; a figure above this comes from a clock that did not move.
inline constexpr std::uint32_t kMostLooksPerMicrosecond = 1000;

// The fastest of a few runs, so that a run the scheduler interrupted does
// not count; the runs grow until they last a hundred ticks of the clock, at
// least ten microseconds, or until the longest runs allowed, a few
// milliseconds of spin in all even where the clock ticks in milliseconds.
inline std::uint32_t measureLooksPerMicrosecond(const SpinClock &clock) noexcept
{
    constexpr std::int64_t kMostLooks = std::int64_t{1} << 16;
    const std::int64_t tick = std::max<std::int64_t>(clock.resolutionNs, 1);
    const std::int64_t span = std::clamp<std::int64_t>(100 * tick, 10'000, 1'000'000);
    const std::atomic<std::uint32_t> probe{0};
    std::int64_t looks = 256;
    std::int64_t fastest = 0;
    for (;; looks *= 2) {
        fastest = INT64_MAX;
        for (int run = 0; run < 3; ++run) {
            const std::int64_t start = clock.nowNs();
            for (std::int64_t look = 0; look < looks; ++look) {
                spinPause();
                static_cast<void>(probe.load(std::memory_order_relaxed));
            }
            fastest = std::min(fastest, clock.nowNs() - start);
        }
        if (fastest >= span || looks >= kMostLooks)
            break;
    }
    const std::int64_t perMicrosecond = looks * 1000 / std::max(fastest, tick);
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(perMicrosecond, 1, kMostLooksPerMicrosecond));
}

// The figure once measured, 0 until then; constant-initialised, so that no
// guard stands in front of it.
inline constinit std::atomic<std::uint32_t> spinLooksPerMicrosecond{0};

// The spin's lengths for this machine, measured at the first contended enter
// that needs them.
inline SpinLengths spinLengths() noexcept
{
    std::uint32_t looks = spinLooksPerMicrosecond.load(std::memory_order_relaxed);
    if (looks == 0) [[unlikely]] {
        WIN32_POSIX_SEAM(spinCalibrates);
        looks = measureLooksPerMicrosecond(SpinClock::monotonic());
        spinLooksPerMicrosecond.store(looks, std::memory_order_relaxed);
    }
    return SpinLengths::forLooksPerMicrosecond(looks);
}

}  // namespace win32_posix

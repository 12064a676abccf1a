// Deadlines and the futex system call; see futex.h.
#include "futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace win32_posix {

Deadline Deadline::after(DWORD milliseconds)
{
    if (milliseconds == INFINITE)
        return never();
    return in(std::chrono::milliseconds(milliseconds));
}

Deadline Deadline::in(std::chrono::steady_clock::duration duration)
{
    return at(std::chrono::steady_clock::now() + duration);
}

Deadline Deadline::at(std::chrono::steady_clock::time_point when)
{
    Deadline deadline;
    deadline.never_ = false;
    deadline.at_ = when;
    return deadline;
}

bool Deadline::passed() const
{
    return !never_ && std::chrono::steady_clock::now() >= at_;
}

timespec Deadline::monotonicTime() const
{
    // steady_clock is CLOCK_MONOTONIC, the clock that futex deadlines use.
    const auto sinceEpoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(at_.time_since_epoch());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
    timespec result{};
    result.tv_sec = static_cast<time_t>(seconds.count());
    result.tv_nsec = static_cast<long>((sinceEpoch - seconds).count());
    return result;
}

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t),
              "a futex is a plain 32-bit word");

namespace {

// The kernel wakes a sleeper only if its bitset shares a bit with the
// waker's. Waiters carry every bit; futexWake names kWakeBits alone, which
// nappers do not carry, so they are passed by.
constexpr std::uint32_t kWaiterBits = FUTEX_BITSET_MATCH_ANY;
constexpr std::uint32_t kWakeBits = 1;
constexpr std::uint32_t kNapperBits = 2;
static_assert((kWakeBits & kWaiterBits) != 0 && (kWakeBits & kNapperBits) == 0);

// FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC deadline, or none.
void waitWithBits(const std::atomic<std::uint32_t> &word, std::uint32_t seen,
                  const Deadline &deadline, std::uint32_t bits) noexcept
{
    timespec until{};
    if (!deadline.isNever())
        until = deadline.monotonicTime();
    syscall(SYS_futex, reinterpret_cast<const std::uint32_t *>(&word), FUTEX_WAIT_BITSET_PRIVATE,
            seen, deadline.isNever() ? nullptr : &until, nullptr, bits);
}

}  // namespace

void futexWait(const std::atomic<std::uint32_t> &word, std::uint32_t seen,
               const Deadline &deadline) noexcept
{
    waitWithBits(word, seen, deadline, kWaiterBits);
}

void futexNap(const std::atomic<std::uint32_t> &word, std::uint32_t seen,
              const Deadline &deadline) noexcept
{
    waitWithBits(word, seen, deadline, kNapperBits);
}

int futexWake(const std::atomic<std::uint32_t> &word, int count) noexcept
{
    const long woken = syscall(SYS_futex, reinterpret_cast<const std::uint32_t *>(&word),
                               FUTEX_WAKE_BITSET_PRIVATE, count, nullptr, nullptr, kWakeBits);
    return woken > 0 ? static_cast<int>(woken) : 0;
}

}  // namespace win32_posix

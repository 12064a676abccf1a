// Deadlines and the futex system call; see futex.h.
#include "futex.h"
#include "seam.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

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
// waker's. futexWake names kWakeBit alone, which waiters carry and nappers do
// not, so nappers are passed by. A napper that belongs to no thread of the
// layer's carries kUnnamedNapperBit, which no call names, because the kernel
// refuses an empty bitset. Thread bits take the other thirty.
constexpr std::uint32_t kWakeBit = 1u << 0;
constexpr std::uint32_t kUnnamedNapperBit = 1u << 1;
constexpr int kFirstThreadBit = 2;
constexpr int kThreadBits = 30;

// FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC deadline, or none.
void waitWithBits(const std::atomic<std::uint32_t> &word, std::uint32_t seen,
                  const Deadline &deadline, std::uint32_t bits) noexcept
{
    WIN32_POSIX_SEAM(futexWait);
    timespec until{};
    if (!deadline.isNever())
        until = deadline.monotonicTime();
    syscall(SYS_futex, reinterpret_cast<const std::uint32_t *>(&word), FUTEX_WAIT_BITSET_PRIVATE,
            seen, deadline.isNever() ? nullptr : &until, nullptr, bits);
}

}  // namespace

std::uint32_t futexThreadBit(pid_t tid) noexcept
{
    return 1u << (kFirstThreadBit + static_cast<unsigned>(tid) % kThreadBits);
}

void futexWait(const std::atomic<std::uint32_t> &word, std::uint32_t seen, const Deadline &deadline,
               std::uint32_t threadBit) noexcept
{
    waitWithBits(word, seen, deadline, kWakeBit | threadBit);
}

void futexNap(const std::atomic<std::uint32_t> &word, std::uint32_t seen, const Deadline &deadline,
              std::uint32_t threadBit) noexcept
{
    waitWithBits(word, seen, deadline, threadBit != 0 ? threadBit : kUnnamedNapperBit);
}

int futexWake(const std::atomic<std::uint32_t> &word, int count) noexcept
{
    WIN32_POSIX_SEAM(futexWake);
    const long woken = syscall(SYS_futex, reinterpret_cast<const std::uint32_t *>(&word),
                               FUTEX_WAKE_BITSET_PRIVATE, count, nullptr, nullptr, kWakeBit);
    return woken > 0 ? static_cast<int>(woken) : 0;
}

void futexWakeThread(const std::atomic<std::uint32_t> &word, std::uint32_t threadBit) noexcept
{
    WIN32_POSIX_SEAM(futexWake);
    // Every sleeper with the bit: another thread that shares it must not
    // take the wake in place of the one it is meant for.
    syscall(SYS_futex, reinterpret_cast<const std::uint32_t *>(&word), FUTEX_WAKE_BITSET_PRIVATE,
            INT_MAX, nullptr, nullptr, threadBit);
}

}  // namespace win32_posix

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

// The futex system call that reads a timespec as this build lays it out. A
// 32-bit build with a 64-bit time_t (_TIME_BITS=64, which 32-bit
// distributions now build with, so as to live past 2038) must use the
// 64-bit-time call, which Linux has had since 5.1: the older one reads a
// 32-bit tv_sec and tv_nsec, so that the high half of the seconds becomes
// the nanoseconds and a deadline comes up to a second early. Every timed
// wait would then return at once, and the loops around it would spin until
// the deadline. A 64-bit build, and a 32-bit one with a 32-bit time_t, takes
// the call whose timespec is its own. Every futex call goes through the same
// number, so that one with no time in it is the same call on every build.
#ifdef SYS_futex_time64
constexpr long kTime64Futex = SYS_futex_time64;
#else
constexpr long kTime64Futex = SYS_futex;  // every time_t this system has fits its futex call
#endif
constexpr long kFutex = sizeof(time_t) > sizeof(long) ? kTime64Futex : SYS_futex;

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
    syscall(kFutex, reinterpret_cast<const std::uint32_t *>(&word), FUTEX_WAIT_BITSET_PRIVATE, seen,
            deadline.isNever() ? nullptr : &until, nullptr, bits);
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
    const long woken = syscall(kFutex, reinterpret_cast<const std::uint32_t *>(&word),
                               FUTEX_WAKE_BITSET_PRIVATE, count, nullptr, nullptr, kWakeBit);
    return woken > 0 ? static_cast<int>(woken) : 0;
}

void futexWakeThread(const std::atomic<std::uint32_t> &word, std::uint32_t threadBit) noexcept
{
    WIN32_POSIX_SEAM(futexWake);
    // Every sleeper with the bit: another thread that shares it must not
    // take the wake in place of the one it is meant for.
    syscall(kFutex, reinterpret_cast<const std::uint32_t *>(&word), FUTEX_WAKE_BITSET_PRIVATE,
            INT_MAX, nullptr, nullptr, threadBit);
}

}  // namespace win32_posix

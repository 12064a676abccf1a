// Deadlines and the futex system call; see futex.h.
#include "futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace win32_posix {

Deadline Deadline::after(DWORD milliseconds)
{
    Deadline deadline;
    if (milliseconds != INFINITE) {
        deadline.never_ = false;
        deadline.at_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    }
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

void futexWait(const std::atomic<std::uint32_t> &word, std::uint32_t seen,
               const Deadline &deadline) noexcept
{
    auto *address = reinterpret_cast<const std::uint32_t *>(&word);
    if (deadline.isNever()) {
        syscall(SYS_futex, address, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    } else {
        // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC deadline.
        const timespec until = deadline.monotonicTime();
        syscall(SYS_futex, address, FUTEX_WAIT_BITSET_PRIVATE, seen, &until, nullptr,
                FUTEX_BITSET_MATCH_ANY);
    }
}

int futexWake(const std::atomic<std::uint32_t> &word, int count) noexcept
{
    const long woken = syscall(SYS_futex, reinterpret_cast<const std::uint32_t *>(&word),
                               FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
    return woken > 0 ? static_cast<int>(woken) : 0;
}

}  // namespace win32_posix

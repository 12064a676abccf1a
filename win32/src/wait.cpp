// Deadlines, the Waitable every blocking call of the layer sleeps on, and
// Sleep. Waits use sem_wait / sem_timedwait and sleeps use nanosleep because a
// suspend signal reaches a thread blocked in them at once (see layer.h); each
// loops on a fixed monotonic deadline, so an interruption neither shortens nor
// stretches it.
#include "layer.h"

#include <sched.h>

namespace win32_posix {

namespace {

timespec toTimespec(std::chrono::nanoseconds duration)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    timespec result{};
    result.tv_sec = static_cast<time_t>(seconds.count());
    result.tv_nsec = static_cast<long>((duration - seconds).count());
    return result;
}

}  // namespace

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

timespec Deadline::remaining() const
{
    const auto left = at_ - std::chrono::steady_clock::now();
    return toTimespec(left > left.zero() ? std::chrono::nanoseconds(left)
                                         : std::chrono::nanoseconds::zero());
}

Waitable::Waitable()
{
    sem_init(&semaphore_, 0, 0);
}

Waitable::~Waitable()
{
    sem_destroy(&semaphore_);
}

void Waitable::block(const Deadline &deadline) noexcept
{
    // The suspend handler reads blockedOn to pass on a wake-up that this
    // thread may have been handed just before it was stopped.
    tlsSelf.blockedOn = this;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (deadline.isNever()) {
        sem_wait(&semaphore_);
    } else {
        // sem_timedwait only takes the realtime clock; the caller's loop
        // checks the monotonic deadline, so a clock step costs at most one
        // extra round.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        const timespec left = deadline.remaining();
        timespec until{now.tv_sec + left.tv_sec, now.tv_nsec + left.tv_nsec};
        if (until.tv_nsec >= 1'000'000'000) {
            until.tv_sec += 1;
            until.tv_nsec -= 1'000'000'000;
        }
        sem_timedwait(&semaphore_, &until);
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tlsSelf.blockedOn = nullptr;
}

void Waitable::wakeOne() noexcept
{
    if (sleepers_.load() > 0)
        sem_post(&semaphore_);
}

void Waitable::wakeAll() noexcept
{
    for (int n = sleepers_.load(); n > 0; --n)
        sem_post(&semaphore_);
}

}  // namespace win32_posix

using win32_posix::Deadline;

void WINAPI Sleep(DWORD dwMilliseconds)
{
    // Sleep(0) gives up the rest of the time slice, as on Windows.
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    const Deadline deadline = Deadline::after(dwMilliseconds);
    // nanosleep returns early with EINTR whenever a signal (a suspension among
    // them) is handled; the loop sleeps on to the original deadline.
    while (!deadline.passed()) {
        timespec left = deadline.isNever() ? timespec{3600, 0} : deadline.remaining();
        nanosleep(&left, nullptr);
    }
}

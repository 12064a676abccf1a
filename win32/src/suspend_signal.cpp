// The suspend signal and the kernel's account of a thread; see
// suspend_signal.h.
#include "suspend_signal.h"
#include "check.h"

#include <fcntl.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace win32_posix {

namespace {

// The handler installed, to tell it from one the program put in its place.
std::atomic<SuspendHandler> installedHandler{nullptr};

// The kernel keeps a handler's saved mask as its own sigset, one bit for
// each of its 64 signals, at the start of the C library's larger sigset_t in
// the handler's context. Only those bytes are read and written: what the C
// library's type has beyond them is not part of the frame.
constexpr std::size_t kKernelMaskBytes = 64 / 8;
static_assert(sizeof(sigset_t) >= kKernelMaskBytes);

}  // namespace

int suspendSignal() noexcept
{
    return SIGURG;
}

bool installSuspendSignal(SuspendHandler handler) noexcept
{
    struct sigaction action {};
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    action.sa_mask = everySignal();
    if (sigaction(suspendSignal(), &action, nullptr) != 0)
        return false;
    installedHandler.store(handler);
    return true;
}

bool sendSuspendSignal(pthread_t thread) noexcept
{
    struct sigaction current {};
    if (sigaction(suspendSignal(), nullptr, &current) != 0)
        return false;
    const bool ours = (current.sa_flags & SA_SIGINFO) != 0 &&
                      current.sa_sigaction == installedHandler.load() &&
                      current.sa_sigaction != nullptr;
    return ours && pthread_kill(thread, suspendSignal()) == 0;
}

namespace {

// The value of a field of a /proc status text, past its name and the blanks
// after it; null where the text has no such field.
const char *statusField(const char *text, const char *name) noexcept
{
    const char *found = std::strstr(text, name);
    if (found == nullptr)
        return nullptr;
    found += std::strlen(name);
    while (*found == ' ' || *found == '\t')
        ++found;
    return found;
}

// Whether the mask in field of a /proc status text (a 64-bit mask in hex,
// most significant digit first; signal n is bit n-1) holds the suspend
// signal.
bool statusMaskHasSuspendSignal(const char *text, const char *field) noexcept
{
    const char *at = statusField(text, field);
    if (at == nullptr)
        return false;
    const char *end = at;
    while ((*end >= '0' && *end <= '9') || (*end >= 'a' && *end <= 'f'))
        ++end;
    const int bit = suspendSignal() - 1;
    const char *digit = end - 1 - bit / 4;
    if (digit < at)
        return false;
    const int value = *digit <= '9' ? *digit - '0' : *digit - 'a' + 10;
    return (value >> (bit % 4) & 1) != 0;
}

}  // namespace

ThreadAccount threadAccount(pid_t tid) noexcept
{
    if (tid == 0)
        return {true, false, true};
    char path[64] = "/proc/self/task/";
    char digits[16];
    int length = 0;
    for (unsigned value = static_cast<unsigned>(tid); value != 0; value /= 10)
        digits[length++] = static_cast<char>('0' + value % 10);
    std::size_t at = std::strlen(path);
    while (length > 0)
        path[at++] = digits[--length];
    std::memcpy(path + at, "/status", sizeof "/status");

    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {false, false, false};
    char text[4096];
    std::size_t size = 0;
    for (ssize_t n;
         size < sizeof text - 1 && (n = read(fd, text + size, sizeof text - 1 - size)) > 0;)
        size += static_cast<std::size_t>(n);
    close(fd);
    text[size] = '\0';

    ThreadAccount account{false, false, false};
    // "S (sleeping)" or "D (disk sleep)": blocked in the kernel.
    if (const char *state = statusField(text, "\nState:")) {
        account.asleep = *state == 'S' || *state == 'D';
        account.readable = true;
    }
    account.suspendSignalHeldBack = statusMaskHasSuspendSignal(text, "\nSigBlk:") &&
                                    statusMaskHasSuspendSignal(text, "\nSigPnd:");
    return account;
}

long long processorTimeOf(pthread_t thread) noexcept
{
    clockid_t clock{};
    timespec used{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &used) != 0)
        return -1;
    return static_cast<long long>(used.tv_sec) * 1'000'000'000 + used.tv_nsec;
}

sigset_t everySignal() noexcept
{
    sigset_t all;
    sigfillset(&all);
    return all;
}

void blockEverySignal(sigset_t &saved) noexcept
{
    const sigset_t all = everySignal();
    // Fails only for a bad argument, which these are not.
    [[maybe_unused]] const int error = pthread_sigmask(SIG_SETMASK, &all, &saved);
    WIN32_POSIX_CHECK(error == 0);
}

void restoreSignalMask(const sigset_t &saved) noexcept
{
    [[maybe_unused]] const int error = pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    WIN32_POSIX_CHECK(error == 0);
}

void blockEverySignalAfterHandler(void *handlerContext, sigset_t &saved) noexcept
{
    auto *context = static_cast<ucontext_t *>(handlerContext);
    sigemptyset(&saved);
    std::memcpy(&saved, &context->uc_sigmask, kKernelMaskBytes);
    const sigset_t all = everySignal();
    std::memcpy(&context->uc_sigmask, &all, kKernelMaskBytes);
}

}  // namespace win32_posix

// Per-thread usage for the contended benchmarks. Resource usage comes from
// getrusage(RUSAGE_THREAD), which costs two calls per thread and run. Futex
// calls are counted by perf events on the syscalls:sys_enter_futex and
// sys_exit_futex tracepoints, opened for the calling thread only and in
// counting mode, so that nothing is recorded and no other process stops to
// trace: the kernel just adds one when the call passes. That is not free:
// while any such event is open, every system call on the machine takes the
// kernel's slower entry path, some tens of nanoseconds on each futex call.
// The counts therefore come from benchmarks of their own, and the plain ones,
// whose throughput the report compares, open no event. Opening needs read
// access to tracefs (root, as a rule); where it fails the futex counters are
// left out and the report shows them as missing.
#include "thread_usage.h"

#include <linux/futex.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <string>

namespace {

// The tracepoint's id, under either place tracefs is mounted; -1 if neither
// has it.
long tracepointId(const char *name)
{
    for (const char *root : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
        std::ifstream file(std::string(root) + "/events/syscalls/" + name + "/id");
        long id = -1;
        if (file >> id)
            return id;
    }
    return -1;
}

// A filter that matches any of the given futex operations with or without
// the private and realtime-clock flags, which glibc and the layer add as
// they see fit; the tracepoint sees the operation word as the caller passed
// it.
std::string operationFilter(std::initializer_list<int> operations)
{
    std::string filter;
    for (int operation : operations) {
        for (int flags : {0, FUTEX_PRIVATE_FLAG, FUTEX_CLOCK_REALTIME,
                          FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME}) {
            if (!filter.empty())
                filter += " || ";
            filter += "op == " + std::to_string(operation | flags);
        }
    }
    return filter;
}

// Opens a counting event on the tracepoint for the calling thread, or
// returns -1 and sets errno. exclude_kernel keeps the event within what an
// unprivileged process may open; the syscall tracepoints still count,
// because they fire with the caller's user-mode registers.
int openCounter(const char *tracepoint, const std::string &filter)
{
    const long id = tracepointId(tracepoint);
    if (id < 0) {
        errno = ENOENT;
        return -1;
    }
    perf_event_attr attr{};
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof attr;
    attr.config = static_cast<std::uint64_t>(id);
    attr.exclude_kernel = 1;
    const int fd =
        static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
    if (fd < 0)
        return -1;
    if (ioctl(fd, PERF_EVENT_IOC_SET_FILTER, filter.c_str()) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

double readCounter(int fd)
{
    std::uint64_t count = 0;
    if (read(fd, &count, sizeof count) != static_cast<ssize_t>(sizeof count))
        return 0;
    return static_cast<double>(count);
}

double nanoseconds(const timeval &time)
{
    return static_cast<double>(time.tv_sec) * 1e9 + static_cast<double>(time.tv_usec) * 1e3;
}

}  // namespace

ThreadUsage::ThreadUsage(FutexCalls futexCalls)
{
    if (futexCalls == FutexCalls::Counted) {
        const std::string waits = operationFilter({FUTEX_WAIT, FUTEX_WAIT_BITSET});
        const std::string wakes = operationFilter({FUTEX_WAKE, FUTEX_WAKE_BITSET});
        // The exit tracepoint does not see the operation, but only a wait
        // fails with EAGAIN (the word no longer held the value it was to
        // sleep on), and only a wake (or a requeue, which neither lock
        // uses) returns a positive count of threads woken.
        const std::string changed = "ret == " + std::to_string(-EAGAIN);
        // A section's nap is a wait that no futexWake ends. Made by a thread
        // that the layer did not start, as the benchmark's threads are, it
        // carries the wait bitset 2, which no waker names; a nap of one of
        // the layer's threads carries that thread's own bit instead, which
        // futexWakeThread names to suspend it (win32/src/futex.cpp).
        const std::string naps =
            "op == " + std::to_string(FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG) + " && val3 == 2";
        futexEvents_ = {
            openCounter("sys_enter_futex", waits), openCounter("sys_enter_futex", wakes),
            openCounter("sys_exit_futex", changed), openCounter("sys_exit_futex", "ret > 0"),
            openCounter("sys_enter_futex", naps)};
        for (int fd : futexEvents_) {
            if (fd >= 0)
                continue;
            static std::once_flag warned;
            const int error = errno;
            std::call_once(warned, [error] {
                std::fprintf(stderr, "suspended-waiter-bench: futex calls not counted: %s\n",
                             std::strerror(error));
            });
            for (int &open : futexEvents_) {
                if (open >= 0)
                    close(open);
                open = -1;
            }
            break;
        }
    }
    // Last, so that opening the events is not charged to the loop.
    getrusage(RUSAGE_THREAD, &start_);
}

ThreadUsage::~ThreadUsage()
{
    for (int fd : futexEvents_) {
        if (fd >= 0)
            close(fd);
    }
}

void ThreadUsage::report(benchmark::State &state) const
{
    rusage end{};
    getrusage(RUSAGE_THREAD, &end);
    const auto perItem = [&state](const char *name, double value) {
        state.counters[name] = benchmark::Counter(value, benchmark::Counter::kAvgIterations);
    };
    perItem("user_ns", nanoseconds(end.ru_utime) - nanoseconds(start_.ru_utime));
    perItem("kernel_ns", nanoseconds(end.ru_stime) - nanoseconds(start_.ru_stime));
    perItem("voluntary_switches", static_cast<double>(end.ru_nvcsw - start_.ru_nvcsw));
    perItem("involuntary_switches", static_cast<double>(end.ru_nivcsw - start_.ru_nivcsw));
    if (futexEvents_[0] >= 0) {
        perItem("futex_waits", readCounter(futexEvents_[0]));
        perItem("futex_wakes", readCounter(futexEvents_[1]));
        perItem("futex_waits_eagain", readCounter(futexEvents_[2]));
        perItem("futex_wakes_woke", readCounter(futexEvents_[3]));
        perItem("futex_naps", readCounter(futexEvents_[4]));
    }
}

// Helpers shared by the layer's tests: threads started through CreateThread
// that run a lambda, waits on a condition with a time limit (so that a fault
// fails the test rather than hanging it), a stopwatch, and the kernel's view
// of a thread.
#pragma once

#include "win32_posix_test_hooks.h"

#include <windows.h>

#include <sys/types.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

namespace test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Generous: these machines are shared, and under qemu or ThreadSanitizer a
// handshake can take a long while. A correct layer never comes near it.
constexpr DWORD kPatienceMs = 20000;

// What SuspendThread and ResumeThread return when they refuse.
constexpr DWORD kRefused = static_cast<DWORD>(-1);

// Polls pred until it holds or the limit passes; returns whether it held.
template <class Pred>
bool eventually(Pred pred, milliseconds limit = milliseconds(kPatienceMs))
{
    const auto until = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() >= until)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// The kernel's state letter for a thread of this process: 'S' once it sleeps
// in a system call.
inline char kernelState(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

inline long long elapsedMs(Clock::time_point since)
{
    return std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
}

// Under qemu-i386, a thread that returns from a signal handler reloads its
// TLS segment from a descriptor table that all threads share, and so goes on
// with the TLS of whichever thread set it last. A thread suspended while it
// runs its own code is stopped by a signal, so tests that do that while other
// threads exist cannot run there. Real 32-bit kernels keep TLS per thread.
inline bool signalsBreakThreadLocalStorage()
{
#if defined(UNDER_QEMU_I386)
    return true;
#else
    return false;
#endif
}

#define SKIP_WHERE_SIGNALS_BREAK_TLS()                                                             \
    do {                                                                                           \
        if (::test::signalsBreakThreadLocalStorage())                                              \
            GTEST_SKIP()                                                                           \
                << "qemu-i386 gives a thread another thread's TLS after it handles a signal";      \
    } while (false)

// A thread routine that ends at once.
inline DWORD WINAPI returnAtOnce(LPVOID)
{
    return 0;
}

// A thread running body(), with its handle closed on destruction; flags are
// CreateThread's.
class TestThread {
public:
    explicit TestThread(std::function<void()> body, DWORD flags = 0)
        : body_(std::make_unique<std::function<void()>>(std::move(body)))
    {
        handle_ = CreateThread(nullptr, 0, &TestThread::run, body_.get(), flags, nullptr);
        if (handle_ == nullptr)
            ADD_FAILURE() << "CreateThread failed";
    }
    ~TestThread()
    {
        if (handle_ == nullptr)
            return;
        // A thread that cannot end still owns body_, so it is left alive.
        if (WaitForSingleObject(handle_, kPatienceMs) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "a test thread did not end";
            (void)body_.release();
        }
        CloseHandle(handle_);
    }
    TestThread(const TestThread &) = delete;
    TestThread &operator=(const TestThread &) = delete;

    HANDLE handle() const { return handle_; }
    bool ends(DWORD ms = kPatienceMs) const
    {
        return WaitForSingleObject(handle_, ms) == WAIT_OBJECT_0;
    }

private:
    static DWORD WINAPI run(LPVOID body)
    {
        (*static_cast<std::function<void()> *>(body))();
        return 0;
    }

    std::unique_ptr<std::function<void()>> body_;
    HANDLE handle_ = nullptr;
};

// A thread that counts as fast as it can until told to stop, running its own
// code all the while, so that suspending it takes a signal. eachRound, if
// given, runs on the thread before each count.
class BusyThread {
public:
    explicit BusyThread(std::function<void()> eachRound = nullptr)
        : eachRound_(std::move(eachRound)), thread_([this] {
              while (!stop_) {
                  if (eachRound_)
                      eachRound_();
                  count_.fetch_add(1);
              }
          })
    {
    }
    ~BusyThread() { stop_ = true; }
    BusyThread(const BusyThread &) = delete;
    BusyThread &operator=(const BusyThread &) = delete;

    HANDLE handle() const { return thread_.handle(); }
    long count() const { return count_; }
    // Whether the count stays put for a while: a suspended thread's does.
    bool stands() const
    {
        const long before = count_;
        Sleep(50);
        return count_ == before;
    }
    bool moves() const
    {
        const long before = count_;
        return eventually([&] { return count_ != before; });
    }

private:
    std::atomic<long> count_{0};
    std::atomic<bool> stop_{false};
    std::function<void()> eachRound_;
    TestThread thread_;  // last, so that it starts once the rest exists
};

// A handle that is closed or was never open is refused by every call.
inline void expectRefusedByEveryCall(HANDLE handle)
{
    EXPECT_EQ(SuspendThread(handle), kRefused);
    EXPECT_EQ(ResumeThread(handle), kRefused);
    EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForSingleObject(handle, INFINITE), WAIT_FAILED);
    EXPECT_FALSE(CloseHandle(handle));
}

// A fresh section for each test.
class SectionTest : public ::testing::Test {
protected:
    void SetUp() override { InitializeCriticalSection(&section); }

    CRITICAL_SECTION section;
};

// The handshake before a test acts on a waiting thread: whether the thread
// gets inside one of the layer's waits (for a section, say) in time.
inline bool reachesAWait(const TestThread &thread)
{
    return eventually([&] { return win32_posix::test_hooks::threadIsWaiting(thread.handle()); });
}

}  // namespace test

// The suspend signal and the kernel's account of a thread: what suspension
// needs from POSIX signals, apart from what it does with them.
//
// POSIX has no call that stops another thread, so the layer stops a thread
// that runs its own code by sending it a signal that the layer owns, whose
// handler parks the thread (suspension.cpp). This unit installs that
// handler, sends the signal, tells whether the handler in place is still the
// layer's, reads from the kernel whether a thread holds the signal back with
// its mask, sleeps in the kernel, or runs, and keeps the signal masks that a
// stopped thread runs under. Of the layer's own files it uses only check.h,
// the checked invariants, which is a leaf; suspension.cpp and suspender.cpp
// stand on it.
//
// Why this signal: a debugger stops at every signal it is not told to pass,
// so the layer takes one that gdb passes on silently by default, as it does
// the few that programs take in their stride, and of those the one that
// programs use least: SIGURG, whose only use is out-of-band data on a socket
// whose owner a program has set (F_SETOWN). It is a standard signal, which
// the kernel delivers however full its queue of pending signals is
// (RLIMIT_SIGPENDING bounds queued signals and only their information), and
// merges with one already pending, which costs nothing here: its handler
// looks at the thread's state rather than counting signals.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

namespace win32_posix {

using SuspendHandler = void (*)(int, siginfo_t *, void *);

// The signal that the layer owns, SIGURG.
int suspendSignal() noexcept;

// Installs handler for the suspend signal, replacing whatever the program
// had. It runs with every signal blocked, so that a thread it parks runs no
// handler of the program's while it is stopped, and with SA_RESTART, so that
// a suspension does not make read, write, waits on locks and the like fail
// with EINTR. True if it is in place.
bool installSuspendSignal(SuspendHandler handler) noexcept;

// Sends the suspend signal to thread. False, and nothing sent, where the
// handler in place is no longer the one installed (the program replaced it)
// or the kernel refuses it.
bool sendSuspendSignal(pthread_t thread) noexcept;

// What the kernel says of a thread of this process.
struct ThreadAccount {
    // Blocked by the thread's mask and still pending: the suspender sent the
    // signal before it asks, so one blocked but no longer pending has been
    // taken, and the thread is on its way to park. Its handler runs with
    // every signal blocked, and under an emulator the emulator's own
    // handler, which the kernel's account shows in the program's place,
    // blocks every signal until it has passed the signal on.
    bool suspendSignalHeldBack;
    bool asleep;    // blocked in the kernel, in any call
    bool readable;  // the kernel's account could be read; where not, neither holds
};

// Thread tid's account; a thread not started yet (0) starts with every
// signal blocked. Reads /proc/self/task/<tid>/status with plain system calls
// into a stack buffer: the suspender must not allocate, since the thread it
// suspended may hold the allocator's lock. The file cannot be read where the
// process has no descriptor left or /proc is not mounted.
ThreadAccount threadAccount(pid_t tid) noexcept;

// The processor time thread has used, in nanoseconds; -1 where the kernel
// cannot say.
long long processorTimeOf(pthread_t thread) noexcept;

// The set of every signal, for a thread that must run no handler.
sigset_t everySignal() noexcept;

// Blocks every signal on the calling thread and saves the mask it had, which
// restoreSignalMask puts back.
void blockEverySignal(sigset_t &saved) noexcept;
void restoreSignalMask(const sigset_t &saved) noexcept;

// In a handler: saves the mask that the interrupted code ran with, as the
// kernel will restore it when the handler returns, and makes that mask every
// signal instead, so that the thread goes on with every signal blocked.
void blockEverySignalAfterHandler(void *handlerContext, sigset_t &saved) noexcept;

}  // namespace win32_posix

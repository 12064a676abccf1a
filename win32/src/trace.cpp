// Writing the timeline that trace.h describes.
//
// Each event is formatted on the stack and written with one write(2) to a file
// opened with O_APPEND. The kernel appends every write whole (and a pipe takes
// up to PIPE_BUF bytes at once), so the lines of different threads never mix
// and no lock is needed; a thread stopped half-way through an event therefore
// holds nothing that another thread waits for. The trace is a bystander: a
// sink that is full, too slow or gone stops it, and never ends the program,
// holds it up or leaves it a torn line. The first use is the one moment
// of coordination: one thread opens the file while any other that comes
// meanwhile waits for it, and that thread blocks all signals until it is done,
// so that a suspension cannot stop it half-way and leave the others waiting.
#include "trace.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace win32_posix::trace {

namespace detail {
constinit std::atomic<State> state{State::unread};
}

namespace {

constexpr int kNameLimit = 63;
constexpr int kKeyLimit = 31;

// Set by the thread that starts tracing, before it publishes State::on.
int traceFd = -1;
// The signal whose default action a write to the trace could end the program
// with: SIGPIPE through a FIFO or a socket whose reader has gone, SIGXFSZ on
// a regular file past the process's file size limit (RLIMIT_FSIZE); 0 on a
// device, which raises neither.
int writeSignal = 0;
bool regularFile = false;
char tracePath[4096];  // for the message, which may come long after start
std::atomic<bool> complained{false};

// Tracing is a bystander: whatever errno the layer's call is about to report
// must survive it.
class KeepErrno {
public:
    KeepErrno() noexcept : saved_(errno) {}
    ~KeepErrno() { errno = saved_; }
    KeepErrno(const KeepErrno &) = delete;
    KeepErrno &operator=(const KeepErrno &) = delete;

private:
    int saved_;
};

void complain(int error) noexcept
{
    if (complained.exchange(true))
        return;
    // One writev, so that the message comes out whole among other threads'
    // output, and no stdio lock, which a stopped thread might hold. The
    // reason is the C library's own text, untranslated: strerror_r looks up
    // a translation under a lock of the library's, where a thread suspended
    // in it would keep that lock.
    const char *reason = strerrordesc_np(error);
    if (reason == nullptr)
        reason = "unknown error";
    const char *parts[] = {"win32_posix: cannot write trace to ", tracePath, ": ", reason, "\n"};
    iovec vector[5];
    for (int i = 0; i < 5; ++i)
        vector[i] = iovec{const_cast<char *>(parts[i]), std::strlen(parts[i])};
    [[maybe_unused]] const ssize_t ignored = writev(STDERR_FILENO, vector, 5);
}

// A regular file takes part of a line and refuses the rest where it reaches
// the file size limit or its file system fills. Once that has happened no
// later write adds a byte, so the part just written is the file's tail, and
// cutting it off leaves the trace ending in a whole line. (Only should space
// come back on the file system in that moment could another thread's line
// follow the part; the cut would then take that line's end instead.)
void cutOffTheTail(std::size_t written) noexcept
{
    struct stat info {};
    if (!regularFile || fstat(traceFd, &info) != 0 || info.st_size < static_cast<off_t>(written))
        return;
    [[maybe_unused]] const int ignored =
        ftruncate(traceFd, info.st_size - static_cast<off_t>(written));
}

// False, with errno set, unless the whole line was written. The file is open
// without blocking, so a pipe or a terminal that cannot take the line at once
// fails it with EAGAIN; a pipe takes a write of up to PIPE_BUF bytes, as
// every line is, whole or not at all.
bool writeWhole(const char *data, std::size_t size) noexcept
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t written = write(traceFd, data + done, size - done);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written == 0)
            errno = EIO;
        const int error = errno;
        if (done > 0)
            cutOffTheTail(done);
        errno = error;
        return false;
    }
    return true;
}

// The signal the sink can raise is the program's to dispose of, and its
// default action would end the program for a trace's sake. So it is held back
// for the write, and the one that the write raised, if the program had none
// of its own pending, is taken back before it is let through.
bool writeLine(const char *data, std::size_t size) noexcept
{
    sigset_t signalOnly, previous, pending;
    sigemptyset(&signalOnly);
    if (writeSignal != 0)
        sigaddset(&signalOnly, writeSignal);
    // Should the mask not change, the write goes ahead unguarded rather than
    // restore a mask that was never read.
    if (writeSignal == 0 || pthread_sigmask(SIG_BLOCK, &signalOnly, &previous) != 0)
        return writeWhole(data, size);
    sigpending(&pending);
    const bool pendingBefore = sigismember(&pending, writeSignal) == 1;
    const bool written = writeWhole(data, size);
    const int error = errno;
    const int raisedBy = writeSignal == SIGPIPE ? EPIPE : EFBIG;
    if (!written && error == raisedBy && !pendingBefore) {
        const timespec now{};
        while (sigtimedwait(&signalOnly, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return written;
}

// One line of the trace. The limits on names, keys and texts keep the longest
// possible event well inside the buffer, so a line is never cut.
class Line {
public:
    [[gnu::format(printf, 2, 3)]] void add(const char *format, ...) noexcept
    {
        va_list arguments;
        va_start(arguments, format);
        const int room = static_cast<int>(sizeof text_) - size_;
        const int wanted =
            std::vsnprintf(text_ + size_, static_cast<std::size_t>(room), format, arguments);
        va_end(arguments);
        if (wanted < 0 || wanted >= room)
            cut_ = true;
        else
            size_ += wanted;
    }

    // Name, phase, time, process and thread: what every event has.
    void start(const char *name, char phase, pid_t tid) noexcept
    {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long micro = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
        // Instants default to the thread scope; saying so keeps viewers from
        // guessing.
        add("{\"name\":\"%.*s\",\"ph\":\"%c\",%s\"ts\":%lld.%03ld,\"pid\":%d,\"tid\":%d",
            kNameLimit, name, phase, phase == 'i' ? "\"s\":\"t\"," : "", micro, now.tv_nsec % 1000,
            static_cast<int>(getpid()), static_cast<int>(tid != 0 ? tid : gettid()));
    }

    void finish() noexcept { add("},\n"); }

    // Writes the line; false, with errno set, if the file refused it.
    bool send() noexcept
    {
        if (cut_)
            return true;  // cannot happen within the limits; a torn line would be worse than none
        return writeLine(text_, static_cast<std::size_t>(size_));
    }

private:
    char text_[1024];
    int size_ = 0;
    bool cut_ = false;
};

void formatThreadName(Line &line, pid_t tid, const char *name, const void *handle) noexcept
{
    line.start("thread_name", 'M', tid);
    if (handle != nullptr)
        line.add(",\"args\":{\"name\":\"%.*s 0x%llx\"}", kNameLimit, name,
                 static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(handle)));
    else
        line.add(",\"args\":{\"name\":\"%.*s\"}", kNameLimit, name);
    line.finish();
}

void stop(int error) noexcept
{
    // The file stays open: another thread may be writing to it this moment,
    // and a closed number could be reused for some other file.
    complain(error);
    detail::state.store(detail::State::off, std::memory_order_release);
}

detail::State openTrace(const char *path) noexcept
{
    // O_NONBLOCK, so that the trace never holds up the program: a FIFO with
    // no reader fails at once rather than wait for one, and a write that a
    // pipe or a terminal cannot take at once fails rather than wait for its
    // reader. A regular file ignores it.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) {
        complain(errno);
        return detail::State::off;
    }
    // A program that has closed one of its standard streams must not find
    // the trace behind that number and print into it.
    if (fd <= STDERR_FILENO) {
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        const int error = errno;
        close(fd);
        if (moved < 0) {
            complain(error);
            return detail::State::off;
        }
        fd = moved;
    }
    struct stat info {};
    if (fstat(fd, &info) < 0) {
        complain(errno);
        close(fd);
        return detail::State::off;
    }
    traceFd = fd;
    regularFile = S_ISREG(info.st_mode);
    writeSignal = S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) ? SIGPIPE
                  : regularFile                                    ? SIGXFSZ
                                                                   : 0;

    Line mainThread;
    formatThreadName(mainThread, getpid(), "main thread", nullptr);
    if (!writeLine("[\n", 2) || !mainThread.send()) {
        complain(errno);
        close(fd);
        traceFd = -1;
        return detail::State::off;
    }
    return detail::State::on;
}

detail::State readVariableAndOpen() noexcept
{
    const char *path = std::getenv("WIN32_POSIX_TRACE");
    if (path == nullptr || *path == '\0')
        return detail::State::off;
    std::snprintf(tracePath, sizeof tracePath, "%s", path);
    // The layer stops a thread that runs its own code with a signal; blocked,
    // it waits until the file is open, so the threads waiting for this one
    // are never held up by a suspension.
    sigset_t all, previous;
    sigfillset(&all);
    const bool blocked = pthread_sigmask(SIG_SETMASK, &all, &previous) == 0;
    const detail::State result = openTrace(path);
    if (blocked)
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

}  // namespace

namespace detail {

bool start() noexcept
{
    const KeepErrno keep;
    State seen = state.load(std::memory_order_acquire);
    for (;;) {
        switch (seen) {
        case State::on:
            return true;
        case State::off:
            return false;
        case State::unread:
            if (state.compare_exchange_weak(seen, State::starting, std::memory_order_acquire)) {
                const State result = readVariableAndOpen();
                state.store(result, std::memory_order_release);
                return result == State::on;
            }
            break;  // the failed exchange has reloaded seen
        case State::starting:
            sched_yield();
            seen = state.load(std::memory_order_acquire);
            break;
        }
    }
}

void emit(char phase, pid_t tid, const char *name, const Args *args) noexcept
{
    if (!start())
        return;
    const KeepErrno keep;
    Line line;
    line.start(name, phase, tid);
    if (args != nullptr && args->size() > 0) {
        line.add(",\"args\":{");
        for (int i = 0; i < args->size(); ++i) {
            const Args::Field &field = (*args)[i];
            line.add("%s\"%.*s\":", i > 0 ? "," : "", kKeyLimit, field.key);
            switch (field.kind) {
            case Args::Kind::pointer:
                line.add("\"0x%llx\"", static_cast<unsigned long long>(
                                           reinterpret_cast<std::uintptr_t>(field.pointer_)));
                break;
            case Args::Kind::number:
                line.add("%lld", field.number_);
                break;
            case Args::Kind::flag:
                line.add("%s", field.flag_ ? "true" : "false");
                break;
            case Args::Kind::text:
                line.add("\"%.*s\"", kNameLimit, field.text_);
                break;
            }
        }
        line.add("}");
    }
    line.finish();
    if (!line.send())
        stop(errno);
}

void emitThreadName(pid_t tid, const char *name, const void *handle) noexcept
{
    if (!start())
        return;
    const KeepErrno keep;
    Line line;
    formatThreadName(line, tid, name, handle);
    if (!line.send())
        stop(errno);
}

void restartForTesting() noexcept
{
    if (traceFd >= 0)
        close(traceFd);
    traceFd = -1;
    writeSignal = 0;
    regularFile = false;
    complained.store(false);
    state.store(State::unread);
}

}  // namespace detail

pid_t threadId() noexcept
{
    return gettid();
}

}  // namespace win32_posix::trace

// A timeline of the run, for the standard trace viewers.
//
// With WIN32_POSIX_TRACE=<path> in the environment, the layer writes what its
// calls do to <path> in the Trace Event Format's JSON array form: "[" on the
// first line, then one event per line, each ending in a comma and written with
// a single write(2) the moment it happens. A run that is killed or that hangs
// therefore still leaves a file the viewers open. The closing bracket is never
// written (the format lets it be missing), so a trace has one shape however
// its run ended, and a thread still running at exit cannot add an event after
// the end of the array. Timestamps are microseconds of CLOCK_MONOTONIC, pid is
// getpid() and tid the kernel's thread id, so all threads share one clock and
// each has its own track. The first event reads the variable, and names the
// process's first thread "main thread" when it opens the file.
//
// This is a leaf: it knows nothing of the layer's threads or sections, keeps
// nothing per thread (qemu-i386 hands a thread another one's TLS after a
// signal) and allocates nothing. Writing an event takes no lock; only the
// first use waits, yielding, while another thread opens the file. Nothing
// here throws, aborts or changes errno. A file that cannot be opened or
// written is reported once on stderr, and tracing then stops: one that is
// full or past the file size limit, and a pipe or a terminal that cannot take
// an event at once, since the trace never waits for its reader. Neither
// SIGPIPE nor SIGXFSZ reaches the program from the trace's writes, and a
// regular file is left ending in a whole line. Any thread may call, but not
// a signal handler (events are formatted with snprintf).
//
// Off, a call costs one load and one well-predicted branch, but the Args it
// is given are built before that branch. A hot path (an uncontended enter,
// say) therefore tests mayBeOn() once at its top and goes to a separate,
// traced version of itself when it holds, so that its usual way builds no
// Args and needs no stack frame:
//
//     if (trace::mayBeOn()) [[unlikely]]
//         return enterTraced(section);
//
// Names, keys and text values are the layer's fixed identifiers and are
// written as they are: no quotes, backslashes or control characters. A name
// or text longer than 63 characters, or a key longer than 31, is cut.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

namespace win32_posix::trace {

// Up to four arguments of one event, shown by the viewers beside it. Built on
// the stack by chaining: Args().pointer("handle", h).number("previous count", n).
// A fifth and later argument is dropped.
class Args {
public:
    static constexpr int kCapacity = 4;

    // Leaves the fields unset: zeroing them would cost every call, traced or not.
    Args() noexcept {}

    // A handle or an address, written as a hexadecimal string ("0x4").
    Args &pointer(const char *key, const void *value) noexcept
    {
        add(key, Kind::pointer).pointer_ = value;
        return *this;
    }
    // A signed integer, written as a JSON number.
    Args &number(const char *key, long long value) noexcept
    {
        add(key, Kind::number).number_ = value;
        return *this;
    }
    // true or false.
    Args &flag(const char *key, bool value) noexcept
    {
        add(key, Kind::flag).flag_ = value;
        return *this;
    }
    // A fixed text such as "left free", written as a JSON string.
    Args &text(const char *key, const char *value) noexcept
    {
        add(key, Kind::text).text_ = value;
        return *this;
    }

    enum class Kind : unsigned char { pointer, number, flag, text };
    struct Field {
        const char *key;
        Kind kind;
        union {
            const void *pointer_;
            long long number_;
            bool flag_;
            const char *text_;
        };
    };
    int size() const noexcept { return size_; }
    const Field &operator[](int index) const noexcept { return fields_[index]; }

private:
    Field &add(const char *key, Kind kind) noexcept
    {
        // Past the capacity a spare field takes the value, so that chaining
        // goes on without a branch at the caller.
        Field &field = fields_[size_ < kCapacity ? size_++ : kCapacity];
        field.key = key;
        field.kind = kind;
        return field;
    }

    int size_ = 0;
    Field fields_[kCapacity + 1];
};

namespace detail {
enum class State : unsigned char { unread, starting, off, on };
// What the first use found; read by every call, set once. Hidden, so that the
// load is one PC-relative instruction rather than a trip through the GOT.
[[gnu::visibility("hidden")]] extern std::atomic<State> state;
// Reads the variable and opens the file on the first use; true when tracing is on.
bool start() noexcept;
// Write one event if tracing is on; tid 0 means the calling thread.
void emit(char phase, pid_t tid, const char *name, const Args *args) noexcept;
void emitThreadName(pid_t tid, const char *name, const void *handle) noexcept;
// Tests only, with no other thread tracing: forgets the file and what the
// variable said, so that the next use reads the environment again.
void restartForTesting() noexcept;
}  // namespace detail

// False once tracing is known to be off: the one test on an untraced path.
// It is true until the first use has read the variable, so a caller that goes
// to a traced version when it holds makes that first use there.
inline bool mayBeOn() noexcept
{
    return detail::state.load(std::memory_order_acquire) != detail::State::off;
}

// Whether events are being written; the first use reads the environment.
inline bool enabled() noexcept
{
    return mayBeOn() && detail::start();
}

// The calling thread's kernel id: the tid of its track, which another thread
// needs for beginOn, endOn and nameThread on its behalf.
pid_t threadId() noexcept;

// Opens a slice named name on the calling thread's track ("ph":"B").
inline void begin(const char *name, const Args &args = Args()) noexcept
{
    if (mayBeOn()) [[unlikely]]
        detail::emit('B', 0, name, &args);
}

// Closes the calling thread's innermost open slice, which is named name ("ph":"E").
inline void end(const char *name) noexcept
{
    if (mayBeOn()) [[unlikely]]
        detail::emit('E', 0, name, nullptr);
}

// Marks a moment on the calling thread's track ("ph":"i", thread scope).
inline void instant(const char *name, const Args &args = Args()) noexcept
{
    if (mayBeOn()) [[unlikely]]
        detail::emit('i', 0, name, &args);
}

// Opens a slice on the track of thread tid, such as Suspended, from the thread
// that stops it. Call it once the target has stopped, so that the target
// opens nothing of its own inside the slice that would outlast it.
inline void beginOn(pid_t tid, const char *name, const Args &args = Args()) noexcept
{
    if (mayBeOn()) [[unlikely]]
        detail::emit('B', tid, name, &args);
}

// Closes the slice that beginOn opened on the track of thread tid. Call it
// before the target can run again, so that the slice ends before anything
// the target then closes.
inline void endOn(pid_t tid, const char *name) noexcept
{
    if (mayBeOn()) [[unlikely]]
        detail::emit('E', tid, name, nullptr);
}

// Names the track of thread tid ("thread_name" metadata).
inline void nameThread(pid_t tid, const char *name) noexcept
{
    if (mayBeOn()) [[unlikely]]
        detail::emitThreadName(tid, name, nullptr);
}

// Names the track of thread tid after its handle: "thread 0x4".
inline void nameThreadAfterHandle(pid_t tid, const void *handle) noexcept
{
    if (mayBeOn()) [[unlikely]]
        detail::emitThreadName(tid, "thread", handle);
}

}  // namespace win32_posix::trace

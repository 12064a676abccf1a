// The trace that WIN32_POSIX_TRACE asks for: nothing at all without it; with
// it, one JSON event per line after an opening "[", lines from many threads
// at once that never mix, a file that fails being said once on stderr
// without ending the process or tracing further, and a thread's suspension
// drawn as one slice however deeply it nests.
#include "support.h"
#include "trace.h"
#include "trace_file.h"

#include <windows.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace trace = win32_posix::trace;
using test::argsOf;
using test::Json;
using test::numberOf;
using test::readTrace;
using test::render;
using test::textOf;

constexpr const char *kVariable = "WIN32_POSIX_TRACE";

double monotonicMicroseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

int openDescriptors()
{
    int count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Standard error, diverted into a file for as long as this lives.
class CapturedStderr {
public:
    explicit CapturedStderr(std::string path) : path_(std::move(path))
    {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int file = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(file, 0);
        dup2(file, STDERR_FILENO);
        close(file);
    }
    ~CapturedStderr() { restore(); }
    CapturedStderr(const CapturedStderr &) = delete;
    CapturedStderr &operator=(const CapturedStderr &) = delete;

    // Everything written so far; standard error goes back where it was.
    std::string text()
    {
        restore();
        std::string all;
        for (const std::string &line : test::readLines(path_))
            all += line + "\n";
        return all;
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }

    std::string path_;
    int saved_ = -1;
};

// Each test starts as a fresh process would, before the first use, with the
// variable unset, and has a directory of its own.
class Trace : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/trace_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
        unsetenv(kVariable);
        trace::detail::restartForTesting();
    }
    void TearDown() override
    {
        trace::detail::restartForTesting();
        unsetenv(kVariable);
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    std::string pathOf(const char *name) const { return directory_ + "/" + name; }
    static void traceTo(const std::string &path) { setenv(kVariable, path.c_str(), 1); }
    static std::string complaint(const std::string &path, const char *reason)
    {
        return "win32_posix: cannot write trace to " + path + ": " + reason + "\n";
    }

    // One call of every kind.
    static void emitOneOfEach()
    {
        trace::begin("Sleep", trace::Args().number("milliseconds", 10));
        trace::instant("CloseHandle",
                       trace::Args().pointer("handle", reinterpret_cast<void *>(0x4)));
        trace::end("Sleep");
        trace::beginOn(trace::threadId(), "Suspended");
        trace::endOn(trace::threadId(), "Suspended");
        trace::nameThread(trace::threadId(), "worker");
        trace::nameThreadAfterHandle(trace::threadId(), reinterpret_cast<void *>(0x4));
    }

private:
    std::string directory_;
};

class TraceWithoutPath : public Trace, public ::testing::WithParamInterface<bool> {};

TEST_P(TraceWithoutPath, WritesNothingOpensNothingAndReadsTheVariableOnce)
{
    const bool setButEmpty = GetParam();
    if (setButEmpty)
        traceTo("");
    CapturedStderr errors(pathOf("stderr"));
    const int descriptorsBefore = openDescriptors();

    emitOneOfEach();
    EXPECT_FALSE(trace::enabled());
    EXPECT_FALSE(trace::mayBeOn()) << "the untraced path must be down to its one test";
    EXPECT_EQ(openDescriptors(), descriptorsBefore);

    // Read once: a path that turns up later changes nothing.
    traceTo(pathOf("late.json"));
    emitOneOfEach();
    EXPECT_FALSE(trace::enabled());
    EXPECT_FALSE(std::filesystem::exists(pathOf("late.json")));
    EXPECT_EQ(errors.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Variable, TraceWithoutPath, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "SetButEmpty" : "Unset"; });

TEST_F(Trace, WritesEachEventAsOneJsonObjectOnALineOfItsOwn)
{
    const std::string path = pathOf("trace.json");
    traceTo(path);
    const pid_t self = trace::threadId();
    const pid_t other = self + 1;
    const std::string tooLong(100, 'x');
    const double before = monotonicMicroseconds();

    errno = EDOM;
    trace::begin("EnterCriticalSection", trace::Args()
                                             .pointer("section", reinterpret_cast<void *>(0xbeef0))
                                             .number("previous count", -1)
                                             .flag("woken", true)
                                             .text("release", "left free"));
    trace::end("EnterCriticalSection");
    trace::instant("ResumeThread", trace::Args().pointer("handle", nullptr).flag("woken", false));
    trace::instant("CreateThread");
    trace::beginOn(other, "Suspended", trace::Args().number("previous count", 0));
    trace::endOn(other, "Suspended");
    trace::nameThread(other, "worker");
    trace::nameThreadAfterHandle(other, reinterpret_cast<void *>(0x4));
    // Past every limit: cut, never torn; a fifth argument is dropped.
    trace::instant(tooLong.c_str(), trace::Args()
                                        .text(tooLong.c_str(), tooLong.c_str())
                                        .number("b", 2)
                                        .number("c", 3)
                                        .number("d", 4)
                                        .number("e", 5));
    EXPECT_EQ(errno, EDOM) << "tracing must leave errno as the caller had it";
    const double after = monotonicMicroseconds();

    struct Expected {
        const char *name;
        const char *phase;
        pid_t tid;
        std::string args;  // rendered; "" for none
    };
    const std::string cut63(63, 'x'), cut31(31, 'x');
    const std::vector<Expected> expected = {
        {"thread_name", "M", getpid(), R"({"name":"main thread"})"},
        {"EnterCriticalSection", "B", self,
         R"({"section":"0xbeef0","previous count":-1,"woken":true,"release":"left free"})"},
        {"EnterCriticalSection", "E", self, ""},
        {"ResumeThread", "i", self, R"({"handle":"0x0","woken":false})"},
        {"CreateThread", "i", self, ""},
        {"Suspended", "B", other, R"({"previous count":0})"},
        {"Suspended", "E", other, ""},
        {"thread_name", "M", other, R"({"name":"worker"})"},
        {"thread_name", "M", other, R"({"name":"thread 0x4"})"},
        {cut63.c_str(), "i", self, "{\"" + cut31 + "\":\"" + cut63 + R"(","b":2,"c":3,"d":4})"},
    };

    const std::vector<Json> events = readTrace(path);
    ASSERT_EQ(events.size(), expected.size());
    double previous = before;
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i) + ": " + render(events[i]));
        const Json &event = events[i];
        EXPECT_EQ(textOf(event, "name"), expected[i].name);
        EXPECT_EQ(textOf(event, "ph"), expected[i].phase);
        // Instants say their scope; nothing else has one.
        EXPECT_EQ(textOf(event, "s"), expected[i].phase == std::string("i") ? "t" : "");
        ASSERT_TRUE(event.contains("pid") && event.contains("tid") && event.contains("ts"));
        EXPECT_EQ(numberOf(event, "pid"), getpid());
        EXPECT_EQ(numberOf(event, "tid"), expected[i].tid);
        EXPECT_EQ(event.contains("args") ? render(event.at("args")) : "", expected[i].args);
        // One clock, in microseconds, read as each event happened.
        const double ts = numberOf(event, "ts");
        EXPECT_GE(ts + 0.001, previous);
        EXPECT_LE(ts, after + 0.001);
        previous = ts;
    }
}

TEST_F(Trace, LinesOfManyThreadsWritingAtOnceNeverMix)
{
    const std::string path = pathOf("trace.json");
    traceTo(path);
    constexpr int kThreads = 8;
    constexpr int kEvents = 1000;
    const std::string padding(63, 'p');  // long lines, closer to tearing

    // All threads begin together, so that they also race to the first use.
    std::atomic<int> ready{0};
    std::vector<pid_t> tids(kThreads);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            tids[t] = trace::threadId();
            ready.fetch_add(1);
            while (ready.load() < kThreads)
                std::this_thread::yield();
            for (int i = 0; i < kEvents; ++i)
                trace::instant("Tick", trace::Args()
                                           .number("thread", t)
                                           .number("sequence", i)
                                           .text("padding", padding.c_str())
                                           .text("more", padding.c_str()));
        });
    }
    for (std::thread &thread : threads)
        thread.join();

    const std::vector<Json> events = readTrace(path);
    ASSERT_EQ(events.size(), 1u + kThreads * kEvents)
        << "one opening and one thread name, then every event";
    EXPECT_EQ(textOf(events[0], "name"), "thread_name");
    std::vector<int> next(kThreads, 0);
    for (std::size_t i = 1; i < events.size(); ++i) {
        ASSERT_TRUE(events[i].contains("args")) << render(events[i]);
        const Json &args = events[i].at("args");
        const int t = static_cast<int>(numberOf(args, "thread"));
        ASSERT_TRUE(t >= 0 && t < kThreads) << render(events[i]);
        // A thread's own lines keep their order.
        EXPECT_EQ(numberOf(args, "sequence"), next[t]++) << render(events[i]);
        EXPECT_EQ(numberOf(events[i], "tid"), tids[t]);
        EXPECT_EQ(textOf(args, "more"), padding);
    }
}

enum class Fault { missingDirectory, fullDevice, fifoWithoutReader };
struct FailureCase {
    const char *label;
    Fault fault;
    const char *reason;
};

class TraceFailure : public Trace, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TraceFailure, IsSaidOnceOnStderrAndStopsTracing)
{
    std::string path;
    switch (GetParam().fault) {
    case Fault::missingDirectory:
        path = pathOf("missing/trace.json");
        break;
    case Fault::fullDevice:
        path = "/dev/full";  // opens, and refuses every write
        break;
    case Fault::fifoWithoutReader:
        path = pathOf("fifo");
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        break;
    }
    traceTo(path);
    CapturedStderr errors(pathOf("stderr"));

    emitOneOfEach();
    emitOneOfEach();
    EXPECT_FALSE(trace::enabled());
    EXPECT_FALSE(trace::mayBeOn()) << "a failed trace must cost no more than none";
    EXPECT_EQ(errors.text(), complaint(path, GetParam().reason));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TraceFailure,
    ::testing::Values(
        FailureCase{"MissingDirectory", Fault::missingDirectory, "No such file or directory"},
        FailureCase{"FullDevice", Fault::fullDevice, "No space left on device"},
        // Opening it must not hang the program until a reader comes.
        FailureCase{"FifoWithoutReader", Fault::fifoWithoutReader, "No such device or address"}),
    [](const auto &info) { return std::string(info.param.label); });

// A pipe whose reader has gone raises SIGPIPE at the write, which would end
// the process; the layer takes that one back, and leaves the thread's mask,
// and any SIGPIPE the program already had pending, as they were.
struct PipeSignalCase {
    const char *name;
    bool blocked;         // SIGPIPE, by the thread, before the write
    bool alreadyPending;  // a SIGPIPE of the program's own, held back
};

class TraceToAPipe : public Trace, public ::testing::WithParamInterface<PipeSignalCase> {};

TEST_P(TraceToAPipe, WhoseReaderGoesAwayIsSaidOnceAndDoesNotEndTheProcess)
{
    const PipeSignalCase c = GetParam();
    const std::string path = pathOf("fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    traceTo(path);
    CapturedStderr errors(pathOf("stderr"));

    trace::instant("CreateThread");
    EXPECT_TRUE(trace::enabled());
    close(reader);
    sigset_t pipeOnly, previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(c.blocked ? SIG_BLOCK : SIG_UNBLOCK, &pipeOnly, &previous);
    if (c.alreadyPending) {
        ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
    }
    // Without care, SIGPIPE would end the test process here.
    emitOneOfEach();
    EXPECT_FALSE(trace::enabled());

    sigset_t pending, blocked;
    sigpending(&pending);
    pthread_sigmask(SIG_SETMASK, nullptr, &blocked);
    const bool pendingAfter = sigismember(&pending, SIGPIPE) == 1;
    if (pendingAfter) {
        const timespec now{};
        sigtimedwait(&pipeOnly, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_EQ(errors.text(), complaint(path, "Broken pipe"));
    EXPECT_EQ(pendingAfter, c.alreadyPending)
        << (c.alreadyPending ? "the program's own SIGPIPE was taken"
                             : "the write's SIGPIPE must be taken back");
    EXPECT_EQ(sigismember(&blocked, SIGPIPE) == 1, c.blocked)
        << "the thread's signal mask must be as it was";
}

INSTANTIATE_TEST_SUITE_P(SigpipeBefore, TraceToAPipe,
                         ::testing::Values(PipeSignalCase{"LetIn", false, false},
                                           PipeSignalCase{"Blocked", true, false},
                                           PipeSignalCase{"BlockedAndAlreadyPending", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A suspension nested in another is one stop on the timeline: the thread's
// Suspended slice opens at the first suspension, whether a SuspendThread or
// the creation of a thread suspended, and ends only when the count is back
// at zero, whatever the calls in between.
struct NestingCase {
    const char *name;
    bool createdSuspended;  // or suspended by SuspendThread while it waits
};

class NestedSuspension : public Trace, public ::testing::WithParamInterface<NestingCase> {};

TEST_P(NestedSuspension, IsOneSuspendedSlice)
{
    const std::string path = pathOf("trace.json");
    traceTo(path);
    const bool createdSuspended = GetParam().createdSuspended;
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    test::TestThread waiter(
        [&] {
            EnterCriticalSection(&section);
            LeaveCriticalSection(&section);
        },
        createdSuspended ? CREATE_SUSPENDED : 0);
    // A waiting thread stops without a signal, and so does one that has not
    // begun its routine, so this runs on every build.
    if (!createdSuspended) {
        ASSERT_TRUE(test::reachesAWait(waiter));
    }
    const HANDLE thread = waiter.handle();
    const pid_t tid = win32_posix::test_hooks::kernelThreadId(thread);
    ASSERT_NE(tid, 0);

    // The Suspended events on the thread's track so far, as their phases.
    const auto suspendedPhases = [&] {
        std::string phases;
        for (const Json &event : readTrace(path))
            if (textOf(event, "name") == "Suspended" && event.contains("tid") &&
                numberOf(event, "tid") == tid)
                phases += textOf(event, "ph");
        return phases;
    };
    if (!createdSuspended) {
        EXPECT_EQ(SuspendThread(thread), 0u);
    }
    EXPECT_EQ(SuspendThread(thread), 1u);
    EXPECT_EQ(suspendedPhases(), "B") << "after two suspensions";
    EXPECT_EQ(ResumeThread(thread), 2u);
    EXPECT_EQ(suspendedPhases(), "B") << "after one of two resumes";
    EXPECT_EQ(ResumeThread(thread), 1u);
    EXPECT_EQ(suspendedPhases(), "BE") << "after both resumes";
    LeaveCriticalSection(&section);
    EXPECT_TRUE(waiter.ends());
}

INSTANTIATE_TEST_SUITE_P(Cases, NestedSuspension,
                         ::testing::Values(NestingCase{"BySuspendThread", false},
                                           NestingCase{"FromCreation", true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Trace, NeverTakesTheNumberOfAClosedStandardStream)
{
    // Were the trace opened as descriptor 0, 1 or 2, a program that closed
    // that stream would find it there and write its own output into it.
    const std::string path = pathOf("trace.json");
    traceTo(path);
    const int savedStdin = dup(STDIN_FILENO);
    ASSERT_GE(savedStdin, 0);
    close(STDIN_FILENO);

    trace::instant("CreateThread");
    const bool stdinStillClosed = fcntl(STDIN_FILENO, F_GETFD) == -1 && errno == EBADF;
    dup2(savedStdin, STDIN_FILENO);
    close(savedStdin);

    EXPECT_TRUE(stdinStillClosed);
    const std::vector<Json> events = readTrace(path);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(textOf(events[1], "name"), "CreateThread");
}

// Standard output and standard error, closed in turn; standard input is
// above. The trace must open past every one of the three numbers, not only
// past the one that happens to be free.
class TraceBesideAClosedStream : public Trace, public ::testing::WithParamInterface<int> {};

TEST_P(TraceBesideAClosedStream, NeverTakesItsNumber)
{
    const int stream = GetParam();
    const std::string path = pathOf("trace.json");
    traceTo(path);
    std::fflush(nullptr);
    const int saved = dup(stream);
    ASSERT_GE(saved, 0);
    close(stream);

    trace::instant("CreateThread");
    const bool stillClosed = fcntl(stream, F_GETFD) == -1 && errno == EBADF;
    dup2(saved, stream);
    close(saved);

    EXPECT_TRUE(stillClosed) << "the trace took descriptor " << stream;
    const std::vector<Json> events = readTrace(path);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(textOf(events[1], "name"), "CreateThread");
}

INSTANTIATE_TEST_SUITE_P(Streams, TraceBesideAClosedStream,
                         ::testing::Values(STDOUT_FILENO, STDERR_FILENO), [](const auto &info) {
                             return info.param == STDOUT_FILENO ? "StandardOutput"
                                                                : "StandardError";
                         });

// A SuspendThread or ResumeThread that is refused returns (DWORD)-1, and its
// instant shows -1 as the previous count, as the trace shows every count: as
// a number, not as the 4294967295 that the DWORD would print. Refusals come
// from the handle table (a closed handle) and from the suspension itself (a
// count already at its maximum); a thread created suspended needs no signal
// to be suspended further, so this runs on every build.
TEST_F(Trace, ShowsARefusedSuspendOrResumeWithMinusOneAsThePreviousCount)
{
    const std::string path = pathOf("trace.json");
    traceTo(path);
    const HANDLE ended = CreateThread(nullptr, 0, test::returnAtOnce, nullptr, 0, nullptr);
    ASSERT_NE(ended, nullptr);
    ASSERT_EQ(WaitForSingleObject(ended, test::kPatienceMs), WAIT_OBJECT_0);
    ASSERT_TRUE(CloseHandle(ended));
    EXPECT_EQ(SuspendThread(ended), test::kRefused);
    EXPECT_EQ(ResumeThread(ended), test::kRefused);

    test::TestThread waiting([] {}, CREATE_SUSPENDED);
    const HANDLE full = waiting.handle();
    for (DWORD count = 1; count < MAXIMUM_SUSPEND_COUNT; ++count)
        ASSERT_EQ(SuspendThread(full), count);
    EXPECT_EQ(SuspendThread(full), test::kRefused) << "past MAXIMUM_SUSPEND_COUNT";
    for (DWORD count = MAXIMUM_SUSPEND_COUNT; count > 0; --count)
        ASSERT_EQ(ResumeThread(full), count);
    ASSERT_TRUE(waiting.ends());

    struct Shown {
        std::string call;
        const void *handle;
        double previous;
    };
    std::vector<Shown> shown;
    for (const Json &event : readTrace(path)) {
        const std::string name = textOf(event, "name");
        if ((name != "SuspendThread" && name != "ResumeThread") || !event.contains("args"))
            continue;
        const Json &args = argsOf(event);
        ASSERT_TRUE(args.contains("previous count")) << render(event);
        ASSERT_TRUE(args.at("previous count").is_number()) << render(event);
        const auto handle =
            static_cast<std::uintptr_t>(std::stoull(textOf(args, "handle"), nullptr, 16));
        shown.push_back(
            {name, reinterpret_cast<const void *>(handle), numberOf(args, "previous count")});
    }
    ASSERT_EQ(shown.size(), 2 + 2 * std::size_t{MAXIMUM_SUSPEND_COUNT});
    EXPECT_EQ(shown[0].call, "SuspendThread");
    EXPECT_EQ(shown[0].previous, -1) << "a SuspendThread of a closed handle";
    EXPECT_EQ(shown[1].call, "ResumeThread");
    EXPECT_EQ(shown[1].previous, -1) << "a ResumeThread of a closed handle";
    const Shown &pastTheMaximum = shown[1 + MAXIMUM_SUSPEND_COUNT];
    EXPECT_EQ(pastTheMaximum.call, "SuspendThread");
    EXPECT_EQ(pastTheMaximum.handle, full);
    EXPECT_EQ(pastTheMaximum.previous, -1) << "a SuspendThread past the maximum count";
    EXPECT_EQ(shown[2].previous, 1) << "an accepted call shows the count before it";
}

// Several threads suspend and resume one thread at once while it traces its
// own calls. On its track no event of its own falls inside a Suspended slice,
// neither in the file's order nor by time, and the slices never nest or
// cross: a slice begins once the thread has stopped, and ends before it can
// run again, however the suspensions interleave.
TEST_F(Trace, SuspendedSlicesHoldNoneOfTheThreadsOwnEventsUnderAStorm)
{
    SKIP_WHERE_SIGNALS_BREAK_TLS();
    const std::string path = pathOf("storm.json");
    traceTo(path);
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    std::atomic<bool> stop{false};
    std::atomic<pid_t> targetTid{0};
    test::TestThread target([&] {
        targetTid = trace::threadId();
        while (!stop) {
            EnterCriticalSection(&section);
            LeaveCriticalSection(&section);
        }
    });
    ASSERT_TRUE(test::eventually([&] { return targetTid != 0; }));

    constexpr int kSuspenders = 3;
    constexpr int kRounds = 1500;
    std::vector<std::thread> suspenders;
    suspenders.reserve(kSuspenders);
    for (int i = 0; i < kSuspenders; ++i) {
        suspenders.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                SuspendThread(target.handle());
                ResumeThread(target.handle());
            }
        });
    }
    for (std::thread &suspender : suspenders)
        suspender.join();
    stop = true;
    ASSERT_TRUE(target.ends());

    struct Span {
        double begin, end;
    };
    std::vector<Span> slices;
    std::vector<double> ownTimes;
    bool open = false;
    double openedAt = 0;
    int writtenWhileSuspended = 0;
    for (const Json &event : readTrace(path)) {
        if (!event.contains("tid") || numberOf(event, "tid") != targetTid ||
            textOf(event, "ph") == "M")
            continue;
        const double ts = numberOf(event, "ts");
        if (textOf(event, "name") != "Suspended") {
            ownTimes.push_back(ts);
            writtenWhileSuspended += open ? 1 : 0;
        } else if (textOf(event, "ph") == "B") {
            ASSERT_FALSE(open) << "Suspended slices nest or cross at " << ts;
            open = true;
            openedAt = ts;
        } else {
            ASSERT_TRUE(open) << "a Suspended slice ends that never began, at " << ts;
            slices.push_back({openedAt, ts});
            open = false;
        }
    }
    EXPECT_FALSE(open) << "a Suspended slice never ended";
    ASSERT_FALSE(slices.empty());
    EXPECT_EQ(writtenWhileSuspended, 0) << "events written by the thread while it was suspended";
    int timedWhileSuspended = 0;
    for (const double ts : ownTimes) {
        const auto after = std::upper_bound(slices.begin(), slices.end(), ts,
                                            [](double t, const Span &s) { return t < s.begin; });
        if (after != slices.begin() && ts < std::prev(after)->end)
            ++timedWhileSuspended;
    }
    EXPECT_EQ(timedWhileSuspended, 0)
        << "of " << ownTimes.size() << " events, in " << slices.size() << " slices";
}

}  // namespace

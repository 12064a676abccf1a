// Runs the built program as a child process and reads what it writes, with
// the time each line arrives: the narration byte for byte, its pauses, how
// its lines leave it, its exit status, what it does when it cannot start
// thread B or cannot write, and the trace it leaves when asked for one, or
// does not leave when its sink fails. Every run is bounded; a run that
// outlives its limit is killed.
#include "child_process.h"
#include "trace_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace test;  // NOLINT(google-build-using-namespace): the harness and the trace reader

const char *const kA1 = "THREAD *A*: Gets Critical Section\n";
const char *const kA2 = "THREAD *A* WAITING FOR 2 seconds\n";
const char *const kA3 =
    "THREAD *A*: Suspending Thread B (while its still waiting for the critsect\n";
const char *const kA4 = "THREAD *A*: Leaving Critical Section\n";
const char *const kA5 = "THREAD *A* Waiting for 1 seconds...\n";
const char *const kA6 = "Thread *A* going to try to re-aquire critsect\n";
const char *const kA7 = "THREAD *A*: AQUIRED AGIAN, DONE..\n";
const char *const kA8 = "THREAD *A*: Unsuspending ThreadB\n";
const char *const kA9 = "THREAD *A* detected threadB is finished\n";
const char *const kB1 = "Thread   >B<   Attempting to get critical section! \n";
const char *const kB2 = "Thread   >B<   Critical section obtained!\n";
const char *const kB3 = "Thread   >B<    DONE\n";

// The two narrations a run may print: thread B's first line may come just
// before or just after A2, and nothing else may move.
std::vector<std::string> fullRun(bool b1First)
{
    std::vector<std::string> lines{kA1, kA2, kB1, kA3, kA4, kA5, kA6, kA7, kA8, kB2, kB3, kA9};
    if (b1First)
        std::swap(lines[1], lines[2]);
    return lines;
}

std::string joined(const std::vector<std::string> &lines, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count && i < lines.size(); ++i)
        text += lines[i];
    return text;
}

bool isFullRun(const std::string &output)
{
    return output == joined(fullRun(false), 12) || output == joined(fullRun(true), 12);
}

// How late a traced pause may end before the test calls it wrong: a loaded
// machine wakes a sleeper late, never early, so the lower bounds are exact.
constexpr double kLateMs = 1000;

// The pauses of a whole run, seen in when its lines arrive.
void expectPauses(const Outcome &run)
{
    // The pauses, counted from the child's start, are exact lower bounds.
    EXPECT_GE(arrival(run, kA3), 2000);
    EXPECT_GE(arrival(run, kA6), 3000);
    EXPECT_GE(arrival(run, kA8), 4000);
    EXPECT_GE(run.durationMs, 4000);
    // Each line arrives as it is printed, so the pauses also show between
    // the lines around them. The margin allows for a reader woken late on a
    // loaded machine; a pause in the wrong place would leave no gap at all.
    constexpr long long kDeliveryMargin = 500;
    EXPECT_GE(arrival(run, kA3) - arrival(run, kA2), 2000 - kDeliveryMargin);
    EXPECT_GE(arrival(run, kA6) - arrival(run, kA5), 1000 - kDeliveryMargin);
    EXPECT_GE(arrival(run, kA8) - arrival(run, kA7), 1000 - kDeliveryMargin);
    EXPECT_LT(run.durationMs, 4000 + 15000) << "far slower than its pauses";
}

// A run that went to its end: twelve lines with their pauses, status 0, and
// nothing on standard error.
void expectAQuietFullRun(const Outcome &run)
{
    ASSERT_FALSE(run.killed);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(isFullRun(run.out)) << run.out;
    EXPECT_EQ(run.err, "");
    expectPauses(run);
}

// The ways a whole run is started, and what each must show besides the
// whole narration, status 0 and a working directory left empty: one run per
// way, with everything it can show checked on it. Each runs in an empty
// directory of its own, and without WIN32_POSIX_TRACE unless it gives a
// trace path, whatever the test's own environment holds.
struct FullRun {
    const char *name;
    // How the run is started.
    Output output;
    std::vector<std::string> arguments;
    std::string tracePath;  // relative to the working directory
    const char *preload;    // a library that makes a call fail, or ""
    // What it must show.
    bool pausesShow;        // its lines arrive with the pauses between them
    bool eachLineOneWrite;  // seen where each write is read apart
    std::string err;        // all of standard error
};

class FullRuns : public ::testing::TestWithParam<FullRun> {};

TEST_P(FullRuns, ShowWhatTheirInvocationMust)
{
    const FullRun &kind = GetParam();
    if (std::strlen(kind.preload) != 0 && std::strlen(SANITIZER) != 0)
        GTEST_SKIP() << "the sanitizer's runtime owns the allocator that this run replaces";
    TemporaryDirectory directory;
    Invocation invocation;
    invocation.preload = kind.preload;
    invocation.directory = directory.path();
    invocation.output = kind.output;
    invocation.arguments = kind.arguments;
    invocation.tracePath = kind.tracePath;
    if (kind.output == Output::File)
        invocation.outputFile = temporaryFile("suspended-waiter-output");
    const Outcome run = start(PROGRAM, invocation);
    ASSERT_FALSE(run.killed);
    EXPECT_TRUE(run.exited) << "ended by signal " << run.signal;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, kind.err);
    if (kind.output == Output::File) {
        const std::string written = readFile(invocation.outputFile);
        std::remove(invocation.outputFile.c_str());
        EXPECT_TRUE(isFullRun(written)) << written;
    } else {
        EXPECT_TRUE(isFullRun(run.out)) << run.out;
    }
    if (kind.pausesShow)
        expectPauses(run);
    // A reader sees each line the moment it arrives, so a line that leaves
    // in pieces can be seen, or merged with another writer's, without its
    // end.
    if (kind.eachLineOneWrite) {
        EXPECT_EQ(run.packets.size(), 12u) << "writes for 12 lines";
        for (size_t i = 0; i < run.packets.size() && i < run.lines.size(); ++i)
            EXPECT_EQ(run.packets[i], run.lines[i].text) << "write " << i;
    }
    EXPECT_EQ(directory.entries(), std::vector<std::string>{})
        << "the run left files in its working directory";
}

INSTANTIATE_TEST_SUITE_P(
    Invocations, FullRuns,
    ::testing::Values(
        FullRun{"ToAPipe", Output::Pipe, {}, "", "", true, false, ""},
        FullRun{"WithArgumentsToAPacketSocket",
                Output::Packets,
                {"--help", "-v", "two words", "", "%s%n"},
                "",
                "",
                true,
                true,
                ""},
        FullRun{"ToAFile", Output::File, {}, "", "", false, false, ""},
        // The C library falls back to writing a character at a time where
        // it cannot allocate a stream's buffer; the run's lines still leave
        // whole.
        FullRun{"WithoutMemoryForTheOutputBuffer",
                Output::Packets,
                {},
                "",
                FAIL_STREAM_BUFFER_PRELOAD,
                true,
                true,
                ""},
        // A trace the run cannot write is the user's to know of, once, but
        // it is no failure of the run's.
        FullRun{
            "WithAnUnwritableTrace",
            Output::Pipe,
            {},
            "missing/run.json",
            "",
            true,
            false,
            "win32_posix: cannot write trace to missing/run.json: No such file or directory\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// What one line per write gives a user: runs that append to one file at the
// same time, as `>>` does, interleave whole lines only. Forty runs print
// their lines within a few milliseconds of each other at each of the four
// moments of the script, so a line written in two pieces is soon cut by
// another run's.
TEST(Program, ConcurrentRunsAppendingToOneFileLeaveWholeLines)
{
    constexpr int kRuns = 40;
    Invocation run;
    run.output = Output::Appended;
    run.outputFile = temporaryFile("suspended-waiter-appended");
    std::remove(run.outputFile.c_str());

    // All the runs share one pipe for standard error; it reaches its end
    // when the last of them has ended.
    int errPipe[2];
    ASSERT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    children.reserve(kRuns);
    for (int i = 0; i < kRuns; ++i)
        children.push_back(spawn(PROGRAM, run, -1, errPipe[1]));
    close(errPipe[1]);
    const auto started = Clock::now();
    std::string err;
    bool hung = false;
    for (;;) {
        const long long left = 60000 - msSince(started);
        pollfd fd{errPipe[0], POLLIN, 0};
        if (left <= 0 || poll(&fd, 1, static_cast<int>(left)) <= 0) {
            hung = left <= 0;
            if (hung)
                break;
            continue;
        }
        char buffer[4096];
        const ssize_t n = read(errPipe[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        err.append(buffer, static_cast<size_t>(n));
    }
    close(errPipe[0]);
    int endedWell = 0;
    for (pid_t child : children) {
        if (hung)
            kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        endedWell += WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    ASSERT_FALSE(hung);
    EXPECT_EQ(endedWell, kRuns);
    EXPECT_EQ(err, "");

    std::map<std::string, int> known;
    for (const auto &line : fullRun(false))
        known[line] = 0;
    std::map<std::string, int> unknown;
    const std::string text = readFile(run.outputFile);
    std::remove(run.outputFile.c_str());
    for (size_t begin = 0; begin < text.size();) {
        const size_t end = text.find('\n', begin);
        const std::string line =
            text.substr(begin, end == std::string::npos ? end : end + 1 - begin);
        ++(known.count(line) != 0 ? known[line] : unknown[line]);
        begin = end == std::string::npos ? text.size() : end + 1;
    }
    for (const auto &[line, count] : unknown)
        ADD_FAILURE() << count << " x not a line of the run: \"" << line << "\"";
    for (const auto &[line, count] : known)
        EXPECT_EQ(count, kRuns) << line;
}

// Where thread B cannot start, whether the system has no more threads or no
// memory at all, the program says so and exits with 1; the layer never ends
// it.
struct StartFailure {
    const char *name;
    const char *preload;
};

class ThreadBCannotStart : public ::testing::TestWithParam<StartFailure> {};

TEST_P(ThreadBCannotStart, IsReportedWithStatusOne)
{
    if (std::strcmp(GetParam().preload, FAIL_ALLOCATION_PRELOAD) == 0 &&
        std::strlen(SANITIZER) != 0)
        GTEST_SKIP() << "the sanitizer's runtime owns the allocator that this run replaces";
    Invocation run;
    run.preload = GetParam().preload;
    const Outcome outcome = start(PROGRAM, run);
    ASSERT_FALSE(outcome.killed);
    EXPECT_TRUE(outcome.exited) << "ended by signal " << outcome.signal << ": " << outcome.err;
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "suspended-waiter: cannot start thread B\n");
    EXPECT_EQ(outcome.out, kA1) << "went on without thread B";
}

INSTANTIATE_TEST_SUITE_P(Causes, ThreadBCannotStart,
                         ::testing::Values(StartFailure{"NoMoreThreads", FAIL_THREADS_PRELOAD},
                                           StartFailure{"NoMemoryFromTheStart",
                                                        FAIL_ALLOCATION_PRELOAD}),
                         [](const auto &info) { return std::string(info.param.name); });

// How a run ends when its output cannot be written. A reader that has gone
// away ends the program by SIGPIPE, quietly, as it ends any filter in a
// pipeline; only where SIGPIPE is ignored does the write fail and get
// reported like any other.
struct WriteFailure {
    const char *name;
    Output output;
    bool sigpipeIgnored;
    int endingSignal;  // 0: exits with 1 and says so on standard error
};

class UnwritableOutput : public ::testing::TestWithParam<WriteFailure> {};

TEST_P(UnwritableOutput, EndsAsACommandLineProgramShould)
{
    const WriteFailure &failure = GetParam();
    Invocation run;
    run.output = failure.output;
    run.sigpipeIgnored = failure.sigpipeIgnored;
    const Outcome outcome = start(PROGRAM, run);
    ASSERT_FALSE(outcome.killed);
    if (failure.endingSignal != 0) {
        EXPECT_FALSE(outcome.exited) << "exited with " << outcome.status;
        EXPECT_EQ(outcome.signal, failure.endingSignal);
        EXPECT_EQ(outcome.err, "");
    } else {
        EXPECT_TRUE(outcome.exited) << "ended by signal " << outcome.signal;
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, "suspended-waiter: cannot write to standard output\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, UnwritableOutput,
    ::testing::Values(WriteFailure{"Closed", Output::Closed, false, 0},
                      WriteFailure{"Full", Output::Full, false, 0},
                      WriteFailure{"ReaderGone", Output::ReaderGone, false, SIGPIPE},
                      WriteFailure{"ReaderGoneSigpipeIgnored", Output::ReaderGone, true, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Built against a release that hands the section to its suspended waiter,
// the same program never gets it back: its output stops at the attempt.
TEST(Program, HandOffBuildStopsAtTheReacquire)
{
    Invocation run;
    run.killAfterMs = 7000;  // the normal run ends after 4 s
    const Outcome outcome = start(HANDOFF_PROGRAM, run);
    EXPECT_TRUE(outcome.killed) << "ended on its own";
    const std::string upToAttempt0 = joined(fullRun(false), 7);
    const std::string upToAttempt1 = joined(fullRun(true), 7);
    EXPECT_TRUE(outcome.out == upToAttempt0 || outcome.out == upToAttempt1) << outcome.out;
}

TEST(Program, RunsCleanUnderMemcheck)
{
    if (std::strlen(SANITIZER) != 0)
        GTEST_SKIP() << "a sanitizer's runtime and valgrind cannot share one process";
    if (std::strlen(VALGRIND) == 0)
        GTEST_SKIP() << "valgrind is not installed";
    Invocation run;
    run.underMemcheck = true;
    const Outcome outcome = start(PROGRAM, run);
    // Valgrind runs a program with a tool built for the program's
    // architecture. For a 32-bit program that is a 32-bit tool, which a
    // kernel built or booted without 32-bit support refuses to execute; for a
    // program of a foreign architecture, which an emulator runs here, the
    // host's valgrind has no tool at all. Any other failure to start, as the
    // tool for a program the host runs itself missing, still fails.
    const bool toolFailed =
        outcome.status != 0 && outcome.err.find("valgrind: failed to start tool") == 0;
    if (toolFailed && outcome.err.find("Exec format error") != std::string::npos)
        GTEST_SKIP() << "this kernel cannot execute valgrind's tool: " << outcome.err;
    if (toolFailed && std::strlen(EMULATOR) != 0 &&
        outcome.err.find("No such file or directory") != std::string::npos)
        GTEST_SKIP() << "valgrind has no tool for this build's architecture: " << outcome.err;
    ASSERT_FALSE(outcome.killed);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(isFullRun(outcome.out)) << outcome.out;
}

// What a trace must show of the usual run, read back from the file: B waits
// for the section from before its suspension until after its resume,
// stopped from about 2 s to about 4 s; A's release at 2 s leaves the section
// free and wakes nobody, since the suspended B is parked on its own state
// word, so A's second enter returns at once.
// The path is relative, as the README gives it, and the pauses hold with
// tracing on.
TEST(Program, TraceShowsTheSuspendedWaiterAndTheSectionLeftFree)
{
    TemporaryDirectory directory;
    Invocation invocation;
    invocation.directory = directory.path();
    invocation.tracePath = "run.json";
    const Outcome run = start(PROGRAM, invocation);
    expectAQuietFullRun(run);

    const Timeline trace(directory / "run.json");
    const int a = trace.trackNamed("main thread");
    const std::vector<Json> creations = trace.instants(a, "CreateThread");
    ASSERT_EQ(creations.size(), 1u);
    const int b = static_cast<int>(numberOf(argsOf(creations[0]), "tid"));
    EXPECT_EQ(trace.trackNames(),
              (std::map<int, std::string>{
                  {a, "main thread"}, {b, "thread " + textOf(argsOf(creations[0]), "handle")}}));
    for (const Slice &slice : trace.slices())
        EXPECT_TRUE(slice.endUs.has_value())
            << slice.name << " on thread " << slice.tid << " never ended";

    const std::vector<Slice> aEnters = trace.slices(a, "EnterCriticalSection");
    const std::vector<Slice> aSleeps = trace.slices(a, "Sleep");
    const std::vector<Slice> bEnters = trace.slices(b, "EnterCriticalSection");
    const std::vector<Slice> bSuspensions = trace.slices(b, "Suspended");
    const std::vector<Json> suspends = trace.instants(a, "SuspendThread");
    const std::vector<Json> resumes = trace.instants(a, "ResumeThread");
    const std::vector<Json> aLeaves = trace.instants(a, "LeaveCriticalSection");
    ASSERT_EQ(aEnters.size(), 2u);
    ASSERT_EQ(aSleeps.size(), 3u);
    ASSERT_EQ(bEnters.size(), 1u);
    ASSERT_EQ(bSuspensions.size(), 1u);
    ASSERT_EQ(suspends.size(), 1u);
    ASSERT_EQ(resumes.size(), 1u);
    ASSERT_EQ(aLeaves.size(), 2u);
    for (const Slice *slice : {&aEnters[0], &aEnters[1], &aSleeps[0], &aSleeps[1], &aSleeps[2],
                               &bEnters[0], &bSuspensions[0]}) {
        if (!slice->endUs)
            return;  // said above
    }
    const double start = aEnters[0].beginUs;  // A's first call

    // A's pauses: 2 s holding the section, 1 s after releasing it, 1 s
    // holding it again.
    const double pausesMs[] = {2000, 1000, 1000};
    for (std::size_t i = 0; i < 3; ++i) {
        const Slice &sleep = aSleeps[i];
        EXPECT_EQ(numberOf(sleep.args, "milliseconds"), pausesMs[i]) << "Sleep " << i;
        EXPECT_GE(msBetween(sleep.beginUs, *sleep.endUs), pausesMs[i]) << "Sleep " << i;
        EXPECT_LT(msBetween(sleep.beginUs, *sleep.endUs), pausesMs[i] + kLateMs) << "Sleep " << i;
    }

    // B is stopped inside its wait, from the suspension at about 2 s to the
    // resume at about 4 s.
    const Slice &suspended = bSuspensions[0];
    const Slice &bWait = bEnters[0];
    EXPECT_EQ(numberOf(argsOf(suspends[0]), "previous count"), 0);
    EXPECT_EQ(numberOf(argsOf(resumes[0]), "previous count"), 1);
    EXPECT_LT(bWait.beginUs, numberOf(suspends[0], "ts"))
        << "B was not yet waiting when A suspended it";
    EXPECT_GE(msBetween(start, suspended.beginUs), 2000);
    EXPECT_LT(msBetween(start, suspended.beginUs), 2000 + kLateMs);
    EXPECT_GE(msBetween(start, *suspended.endUs), 4000);
    EXPECT_LT(msBetween(start, *suspended.endUs), 4000 + kLateMs);
    EXPECT_LE(bWait.beginUs, suspended.beginUs);
    // ResumeThread marks itself and ends the Suspended slice before B can
    // run again.
    EXPECT_LE(numberOf(resumes[0], "ts"), *suspended.endUs);
    EXPECT_GT(*bWait.endUs, numberOf(resumes[0], "ts"))
        << "B took the section before it was resumed";
    EXPECT_GT(*bWait.endUs, *suspended.endUs) << "B took the section while suspended";
    EXPECT_GT(*bWait.endUs, *aSleeps[2].endUs) << "B took the section while A held it";

    // The release at 2 s leaves the section free. It wakes nobody: B, once
    // suspended, sleeps parked on its own state word, with every signal
    // blocked, and no longer on the section's...
    const Json &release = aLeaves[0];
    EXPECT_GT(numberOf(release, "ts"), numberOf(suspends[0], "ts"));
    EXPECT_LT(numberOf(release, "ts"), aSleeps[1].beginUs);
    EXPECT_EQ(test::render(argsOf(release)), "{\"section\":\"" +
                                                 textOf(aEnters[0].args, "section") +
                                                 "\",\"woken\":false,\"release\":\"left free\"}");
    // ...so A, asking again after its second pause, gets it at once.
    const Slice &again = aEnters[1];
    EXPECT_EQ(textOf(again.args, "section"), textOf(aEnters[0].args, "section"));
    EXPECT_GE(msBetween(start, again.beginUs), 3000);
    EXPECT_LT(msBetween(again.beginUs, *again.endUs), 500)
        << "A had to wait to get its section back";
}

// A trace whose sink fails during the run stops with one message, and the
// run goes on as it would have without it: a file that reaches the file size
// limit (as `ulimit -f 1` sets it) must neither end the run by SIGXFSZ nor,
// where that signal is ignored, be left with half an event at its end; and a
// FIFO whose reader reads nothing must not hold the run up once it is full.
// The FIFO is filled beforehand but for room for a few events.
enum class TraceSink { pastTheSizeLimit, pastTheSizeLimitSigxfszIgnored, fifoNeverRead };
struct FailingTraceSink {
    const char *name;
    TraceSink sink;
    const char *reason;
};

class TraceSinkThatFails : public ::testing::TestWithParam<FailingTraceSink> {};

void fillAllButAFewEvents(const std::string &fifo)
{
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // A pipe of one page, of which the trace finds 600 bytes free.
    ASSERT_EQ(fcntl(writer, F_SETPIPE_SZ, 4096), 4096);
    const std::string filler(4096 - 600, ' ');
    EXPECT_EQ(write(writer, filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    close(writer);
}

TEST_P(TraceSinkThatFails, StopsTheTraceWithOneMessageAndLeavesTheRunAsItWas)
{
    const FailingTraceSink &c = GetParam();
    constexpr long long kLimit = 1024;
    TemporaryDirectory directory;
    Invocation invocation;
    invocation.tracePath = directory / "run.json";
    invocation.killAfterMs = 20000;
    int fifoReader = -1;
    switch (c.sink) {
    case TraceSink::pastTheSizeLimitSigxfszIgnored:
        invocation.sigxfszIgnored = true;
        [[fallthrough]];
    case TraceSink::pastTheSizeLimit:
        invocation.fileSizeLimit = kLimit;
        break;
    case TraceSink::fifoNeverRead:
        invocation.tracePath = directory / "fifo";
        ASSERT_EQ(mkfifo(invocation.tracePath.c_str(), 0600), 0);
        fifoReader = open(invocation.tracePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fifoReader, 0);
        fillAllButAFewEvents(invocation.tracePath);
        break;
    }
    const Outcome run = start(PROGRAM, invocation);
    if (fifoReader >= 0)
        close(fifoReader);
    ASSERT_FALSE(run.killed) << "the trace held the run up after " << run.lines.size() << " lines";
    EXPECT_TRUE(run.exited) << "ended by signal " << run.signal << " after " << run.lines.size()
                            << " lines";
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(isFullRun(run.out)) << run.out;
    EXPECT_EQ(run.err, "win32_posix: cannot write trace to " + invocation.tracePath + ": " +
                           c.reason + "\n");
    expectPauses(run);
    if (c.sink != TraceSink::fifoNeverRead) {
        // Every line of what the file kept is a whole event.
        EXPECT_FALSE(readTrace(invocation.tracePath).empty());
        EXPECT_LE(readFile(invocation.tracePath).size(), static_cast<size_t>(kLimit));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sinks, TraceSinkThatFails,
    ::testing::Values(FailingTraceSink{"PastTheFileSizeLimit", TraceSink::pastTheSizeLimit,
                                       "File too large"},
                      FailingTraceSink{"PastTheFileSizeLimitWithSigxfszIgnored",
                                       TraceSink::pastTheSizeLimitSigxfszIgnored, "File too large"},
                      FailingTraceSink{"AFifoThatIsNeverRead", TraceSink::fifoNeverRead,
                                       "Resource temporarily unavailable"}),
    [](const auto &info) { return std::string(info.param.name); });

// Whether A has begun its second enter, as far as the trace written so far
// shows. The process's first thread's tid is its pid. A line still being
// written is not an event yet.
bool secondEnterBegun(const std::string &path)
{
    int begun = 0;
    for (const std::string &line : test::readLines(path)) {
        if (line.empty() || line.back() != ',')
            continue;
        const std::optional<Json> event =
            test::parseJson(std::string_view(line).substr(0, line.size() - 1));
        begun += event && textOf(*event, "name") == "EnterCriticalSection" &&
                 textOf(*event, "ph") == "B" && event->contains("tid") && event->contains("pid") &&
                 event->at("tid") == event->at("pid");
    }
    return begun >= 2;
}

// The hand-off build, stopped by Ctrl-C while it hangs, has left a trace that
// reads back whole without its closing bracket: A's second enter has begun
// and never ends, because the release before it handed the section to B,
// which is stopped inside its own enter.
TEST(Program, HandOffTraceStoppedWhileItHangsShowsTheSectionHandedToTheSuspendedWaiter)
{
    TemporaryDirectory directory;
    const std::string path = directory / "run.json";
    Invocation invocation;
    invocation.tracePath = path;
    invocation.killAfterMs = 30000;
    invocation.interruptWhen = [&](const Outcome &soFar) {
        return soFar.out.find(kA6) != std::string::npos && secondEnterBegun(path);
    };
    const Outcome run = start(HANDOFF_PROGRAM, invocation);
    ASSERT_FALSE(run.killed)
        << "still running after 30 s: it never came to its second attempt, or SIGINT did not "
           "stop it. Its output: "
        << run.out;
    EXPECT_EQ(run.signal, SIGINT) << "exited with " << run.status;
    EXPECT_TRUE(run.out == joined(fullRun(false), 7) || run.out == joined(fullRun(true), 7))
        << run.out;
    EXPECT_EQ(run.err, "");

    const Timeline trace(path);
    const int a = trace.trackNamed("main thread");
    const std::vector<Json> creations = trace.instants(a, "CreateThread");
    ASSERT_EQ(creations.size(), 1u);
    const int b = static_cast<int>(numberOf(argsOf(creations[0]), "tid"));

    const std::vector<Slice> aEnters = trace.slices(a, "EnterCriticalSection");
    ASSERT_EQ(aEnters.size(), 2u);
    EXPECT_TRUE(aEnters[0].endUs.has_value());
    EXPECT_FALSE(aEnters[1].endUs.has_value()) << "A got the section back";
    const std::vector<Json> aLeaves = trace.instants(a, "LeaveCriticalSection");
    ASSERT_EQ(aLeaves.size(), 1u);
    EXPECT_LT(numberOf(aLeaves[0], "ts"), aEnters[1].beginUs);
    // Handed over, though B, parked on its own state word, is not there to
    // be woken.
    EXPECT_EQ(test::render(argsOf(aLeaves[0])),
              "{\"section\":\"" + textOf(aEnters[0].args, "section") +
                  "\",\"woken\":false,\"release\":\"handed to a thread\"}");

    const std::vector<Slice> bEnters = trace.slices(b, "EnterCriticalSection");
    const std::vector<Slice> bSuspensions = trace.slices(b, "Suspended");
    ASSERT_EQ(bEnters.size(), 1u);
    ASSERT_EQ(bSuspensions.size(), 1u);
    EXPECT_FALSE(bEnters[0].endUs.has_value()) << "B returned from its enter";
    EXPECT_FALSE(bSuspensions[0].endUs.has_value()) << "B was resumed";
}

}  // namespace

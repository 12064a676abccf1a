// Runs the built program as a child process and reads what it writes, with
// the time each line arrives: the narration byte for byte, its pauses, how
// its lines leave it, its exit status, what it does when it cannot start
// thread B or cannot write, and the trace it leaves when asked for one. Every
// run is bounded; a run that outlives its limit is killed.
#include "trace_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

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

enum class Output {
    Pipe,
    File,
    Appended,    // outputFile, opened for appending, as a shell's >> does
    Packets,     // a packet socket, which keeps each write(2) apart
    ReaderGone,  // a pipe whose reader closes it after the first line
    Closed,
    Full,
};

struct Outcome;

struct Invocation {
    std::vector<std::string> arguments;
    Output output = Output::Pipe;
    std::string outputFile;
    // A library preloaded into the run to make some call fail; none if empty.
    std::string preload;
    bool underMemcheck = false;
    bool sigpipeIgnored = false;    // as if started by a shell that ignores it
    long long killAfterMs = 60000;  // a run still going then has hung
    // WIN32_POSIX_TRACE for the run. Empty, the run has no such variable,
    // whatever the test's own environment says.
    std::string tracePath;
    std::string directory;  // the run's working directory; the test's when empty
    // Asked as the run goes on; once it holds, the run is sent SIGINT, as a
    // user's Ctrl-C would.
    std::function<bool(const Outcome &)> interruptWhen;
};

struct Line {
    std::string text;
    long long atMs;  // since the child was started
};

struct Outcome {
    std::string out;
    std::string err;
    std::vector<Line> lines;
    std::vector<std::string> packets;  // one per write, with Output::Packets
    bool exited = false;
    int status = -1;
    int signal = 0;       // the signal that ended it, if one did
    bool killed = false;  // still running at killAfterMs
    long long durationMs = 0;
};

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::vector<std::string> commandFor(const char *program, const Invocation &invocation)
{
    std::vector<std::string> command;
    if (invocation.underMemcheck) {
        // Memcheck runs the program itself, on any architecture it supports.
        // Thread B is detached and may still be on its way out when main
        // returns, so its thread-local block can show as "possibly lost";
        // only memory that nothing points to any more is a leak here.
        command = {VALGRIND,
                   "--quiet",
                   "--error-exitcode=99",
                   "--leak-check=full",
                   "--show-leak-kinds=definite,indirect",
                   "--errors-for-leak-kinds=definite,indirect"};
    } else if (std::strlen(EMULATOR) != 0) {
        command = {EMULATOR};
        if (!invocation.preload.empty())
            command.insert(command.end(), {"-E", "LD_PRELOAD=" + invocation.preload});
    }
    command.push_back(program);
    command.insert(command.end(), invocation.arguments.begin(), invocation.arguments.end());
    return command;
}

std::vector<std::string> environmentFor(const Invocation &invocation)
{
    std::vector<std::string> environment;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "WIN32_POSIX_TRACE=", 18) != 0)
            environment.emplace_back(*entry);
    }
    if (!invocation.tracePath.empty())
        environment.push_back("WIN32_POSIX_TRACE=" + invocation.tracePath);
    if (!invocation.preload.empty() && std::strlen(EMULATOR) == 0) {
        environment.push_back("LD_PRELOAD=" + invocation.preload);
        // The sanitizer runtime insists on coming first; the preloaded
        // library replaces pthread_create only, which it does not mind.
        bool found = false;
        for (auto &entry : environment) {
            if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
                entry += ":verify_asan_link_order=0";
                found = true;
            }
        }
        if (!found)
            environment.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    }
    return environment;
}

std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> result;
    result.reserve(strings.size() + 1);
    for (auto &s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

// Adds to `actions` where the child's standard output goes; `pipeEnd` is the
// write end of the pipe or socket that the test reads, where there is one.
void directOutput(posix_spawn_file_actions_t *actions, const Invocation &invocation, int pipeEnd)
{
    switch (invocation.output) {
    case Output::Pipe:
    case Output::Packets:
    case Output::ReaderGone:
        posix_spawn_file_actions_adddup2(actions, pipeEnd, STDOUT_FILENO);
        break;
    case Output::File:
        posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, invocation.outputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        break;
    case Output::Appended:
        posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, invocation.outputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        break;
    case Output::Closed:
        posix_spawn_file_actions_addclose(actions, STDOUT_FILENO);
        break;
    case Output::Full:
        posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
        break;
    }
}

// Starts the program with standard output as the invocation says and
// standard error on `errEnd`. SIGPIPE is reset to its default in the child
// unless the invocation asks for it ignored, and SIGINT always is, so that
// what the test runner inherited does not decide how a run ends: a runner
// started in the background by a shell without job control has SIGINT
// ignored, and would pass that on to a run that a test stops with it.
pid_t spawn(const char *program, const Invocation &invocation, int outEnd, int errEnd)
{
    std::vector<std::string> command = commandFor(program, invocation);
    std::vector<std::string> environment = environmentFor(invocation);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    directOutput(&actions, invocation, outEnd);
    posix_spawn_file_actions_adddup2(&actions, errEnd, STDERR_FILENO);
    if (!invocation.directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, invocation.directory.c_str());

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    struct sigaction previous {};
    if (invocation.sigpipeIgnored) {
        // An ignored signal stays ignored across exec; a handled one does not.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &previous);
    } else {
        sigaddset(&defaults, SIGPIPE);
    }
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    pid_t child = 0;
    auto argv = pointers(command);
    auto envp = pointers(environment);
    const int error =
        posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), envp.data());
    if (invocation.sigpipeIgnored)
        sigaction(SIGPIPE, &previous, nullptr);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " +
                                 std::strerror(error));
    return child;
}

void recordEnd(Outcome &outcome, int status)
{
    outcome.exited = WIFEXITED(status);
    outcome.status = outcome.exited ? WEXITSTATUS(status) : -1;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

Outcome start(const char *program, const Invocation &invocation)
{
    int outPipe[2];
    int errPipe[2];
    // A packet socket delivers each write as one read, so the test sees
    // where the program's writes begin and end, which a pipe would blur.
    const bool packets = invocation.output == Output::Packets;
    if ((packets ? socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, outPipe)
                 : pipe2(outPipe, O_CLOEXEC)) != 0 ||
        pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");

    const auto started = Clock::now();
    pid_t child = 0;
    try {
        child = spawn(program, invocation, outPipe[1], errPipe[1]);
    } catch (...) {
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
            close(fd);
        throw;
    }
    close(outPipe[1]);
    close(errPipe[1]);

    Outcome outcome;
    std::string partialLine;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    bool interrupted = false;
    while (open > 0) {
        const long long left = invocation.killAfterMs - msSince(started);
        if (left <= 0) {
            outcome.killed = true;
            kill(child, SIGKILL);
            break;
        }
        if (invocation.interruptWhen && !interrupted && invocation.interruptWhen(outcome)) {
            kill(child, SIGINT);
            interrupted = true;
        }
        // What interruptWhen waits for may come without a byte of output (an
        // event in the trace file), so until then it is asked again often.
        const long long wait =
            invocation.interruptWhen && !interrupted ? std::min(left, 20LL) : left;
        if (poll(fds, 2, static_cast<int>(wait)) <= 0)
            continue;
        for (auto &fd : fds) {
            if (fd.fd < 0 || fd.revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(fd.fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(fd.fd);
                fd.fd = -1;
                --open;
                continue;
            }
            if (&fd == &fds[1]) {
                outcome.err.append(buffer, static_cast<size_t>(n));
                continue;
            }
            const long long at = msSince(started);
            outcome.out.append(buffer, static_cast<size_t>(n));
            if (packets)
                outcome.packets.emplace_back(buffer, static_cast<size_t>(n));
            for (ssize_t i = 0; i < n; ++i) {
                partialLine += buffer[i];
                if (buffer[i] == '\n') {
                    outcome.lines.push_back({partialLine, at});
                    partialLine.clear();
                }
            }
            if (invocation.output == Output::ReaderGone && !outcome.lines.empty()) {
                close(fd.fd);
                fd.fd = -1;
                --open;
            }
        }
    }
    for (auto &fd : fds) {
        if (fd.fd >= 0)
            close(fd.fd);
    }
    int status = 0;
    waitpid(child, &status, 0);
    outcome.durationMs = msSince(started);
    recordEnd(outcome, status);
    return outcome;
}

long long arrival(const Outcome &outcome, const char *text)
{
    for (const auto &line : outcome.lines) {
        if (line.text == text)
            return line.atMs;
    }
    ADD_FAILURE() << "missing line: " << text;
    return -1;
}

// A file of this test process's own: other runs of the suite on the same
// machine, from other checkouts too, share the temporary directory.
std::string temporaryFile(const char *name)
{
    return ::testing::TempDir() + name + "-" + std::to_string(getpid()) + ".txt";
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// A directory of the test's own, removed with all it holds.
class TemporaryDirectory {
public:
    TemporaryDirectory()
    {
        std::string pattern = ::testing::TempDir() + "suspended-waiter-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a temporary directory");
        path_ = pattern;
    }
    ~TemporaryDirectory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryDirectory(const TemporaryDirectory &) = delete;
    TemporaryDirectory &operator=(const TemporaryDirectory &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const char *name) const { return path_ + "/" + name; }
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(path_))
            names.push_back(entry.path().filename().string());
        return names;
    }

private:
    std::string path_;
};

// Reading a trace of a run. Times are the trace's own, in microseconds of
// one monotonic clock; the tests compare them with each other only.
using test::Json;

const Json &argsOf(const Json &event)
{
    static const Json none;
    const Json *args = event.find("args");
    return args != nullptr ? *args : none;
}

double numberOf(const Json &object, const char *key)
{
    const Json *value = object.find(key);
    if (value == nullptr || value->type != Json::Type::number) {
        ADD_FAILURE() << "no number " << key << " in " << test::render(object);
        return -1;
    }
    return value->number;
}

int tidOf(const Json &event)
{
    return static_cast<int>(numberOf(event, "tid"));
}

double msBetween(double fromUs, double toUs)
{
    return (toUs - fromUs) / 1000;
}

// A "B" event and the "E" that closed it, if one did.
struct Slice {
    std::string name;
    int tid = 0;
    double beginUs = 0;
    std::optional<double> endUs;
    Json args;  // the "B" event's
};

// Pairs the begins and ends of each thread's track as the viewers do: in
// time order, an "E" closes the innermost open slice of its name on its own
// track. The slices come in the order they began.
std::vector<Slice> pairSlices(const std::vector<Json> &events)
{
    std::vector<const Json *> timed;
    for (const Json &event : events) {
        if (event.has("ts"))
            timed.push_back(&event);
    }
    std::stable_sort(timed.begin(), timed.end(), [](const Json *a, const Json *b) {
        return numberOf(*a, "ts") < numberOf(*b, "ts");
    });
    std::vector<Slice> slices;
    std::map<int, std::vector<std::size_t>> open;  // per track, indices into slices
    for (const Json *event : timed) {
        const std::string phase = event->textOf("ph");
        const std::string name = event->textOf("name");
        const int tid = tidOf(*event);
        std::vector<std::size_t> &stack = open[tid];
        if (phase == "B") {
            stack.push_back(slices.size());
            slices.push_back(
                Slice{name, tid, numberOf(*event, "ts"), std::nullopt, argsOf(*event)});
        } else if (phase == "E") {
            const auto innermost =
                std::find_if(stack.rbegin(), stack.rend(),
                             [&](std::size_t index) { return slices[index].name == name; });
            if (innermost == stack.rend()) {
                ADD_FAILURE() << "an end of " << name << " on thread " << tid
                              << " that never began";
                continue;
            }
            slices[*innermost].endUs = numberOf(*event, "ts");
            stack.erase(std::next(innermost).base());
        }
    }
    return slices;
}

// A trace read back whole; whatever breaks its form fails the test.
class Timeline {
public:
    explicit Timeline(const std::string &path)
        : events_(test::readTrace(path)), slices_(pairSlices(events_))
    {
    }

    // Each track and the name that its "thread_name" metadata gives it.
    std::map<int, std::string> trackNames() const
    {
        std::map<int, std::string> names;
        for (const Json &event : events_) {
            if (event.textOf("ph") == "M" && event.textOf("name") == "thread_name")
                names[tidOf(event)] = argsOf(event).textOf("name");
        }
        return names;
    }
    int trackNamed(const std::string &name) const
    {
        for (const auto &[tid, trackName] : trackNames()) {
            if (trackName == name)
                return tid;
        }
        ADD_FAILURE() << "no track named " << name;
        return -1;
    }
    const std::vector<Slice> &slices() const { return slices_; }
    std::vector<Slice> slices(int tid, const std::string &name) const
    {
        std::vector<Slice> found;
        for (const Slice &slice : slices_) {
            if (slice.tid == tid && slice.name == name)
                found.push_back(slice);
        }
        return found;
    }
    // Instant events, in the order they were written.
    std::vector<Json> instants(int tid, const std::string &name) const
    {
        std::vector<Json> found;
        for (const Json &event : events_) {
            if (event.textOf("ph") == "i" && event.textOf("name") == name && tidOf(event) == tid)
                found.push_back(event);
        }
        return found;
    }

private:
    std::vector<Json> events_;
    std::vector<Slice> slices_;
};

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

TEST(Program, NarratesTheRunLineByLineWithItsPauses)
{
    const Outcome run = start(PROGRAM, Invocation{});
    expectAQuietFullRun(run);
}

TEST(Program, IgnoresItsCommandLine)
{
    Invocation run;
    run.arguments = {"--help", "-v", "two words", "", "%s%n"};
    const Outcome outcome = start(PROGRAM, run);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(isFullRun(outcome.out)) << outcome.out;
}

TEST(Program, WritesTheSameBytesToAFile)
{
    Invocation run;
    run.output = Output::File;
    run.outputFile = temporaryFile("suspended-waiter-output");
    const Outcome outcome = start(PROGRAM, run);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(isFullRun(readFile(run.outputFile))) << readFile(run.outputFile);
    std::remove(run.outputFile.c_str());
}

// A reader sees each line the moment it arrives, so a line that leaves in
// pieces can be seen, or merged with another writer's, without its end.
TEST(Program, WritesEachLineInOneWrite)
{
    Invocation run;
    run.output = Output::Packets;
    const Outcome outcome = start(PROGRAM, run);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(isFullRun(outcome.out)) << outcome.out;
    ASSERT_EQ(outcome.packets.size(), 12u) << "writes for 12 lines";
    for (size_t i = 0; i < outcome.packets.size(); ++i)
        EXPECT_EQ(outcome.packets[i], outcome.lines[i].text) << "write " << i;
}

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
    if (std::strcmp(GetParam().preload, FAIL_ALLOCATION_PRELOAD) == 0 && std::strlen(SANITIZER) != 0)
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

INSTANTIATE_TEST_SUITE_P(
    Causes, ThreadBCannotStart,
    ::testing::Values(StartFailure{"NoMoreThreads", FAIL_THREADS_PRELOAD},
                      StartFailure{"NoMemoryFromTheStart", FAIL_ALLOCATION_PRELOAD}),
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
    // Valgrind runs a 32-bit program with a 32-bit tool of its own, which a
    // kernel built or booted without 32-bit support refuses to execute; qemu
    // runs the other tests of such a build, but valgrind cannot run inside it.
    // Any other failure to start, as a tool that is missing, still fails.
    if (outcome.status != 0 && outcome.err.find("valgrind: failed to start tool") == 0 &&
        outcome.err.find("Exec format error") != std::string::npos)
        GTEST_SKIP() << "this kernel cannot execute valgrind's tool: " << outcome.err;
    ASSERT_FALSE(outcome.killed);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(isFullRun(outcome.out)) << outcome.out;
}

// What the issue asks a trace to show of the usual run, read back from the
// file: B waits for the section from before its suspension until after its
// resume, stopped from about 2 s to about 4 s; A's release at 2 s leaves the
// section free although it wakes B, so A's second enter returns at once.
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
              (std::map<int, std::string>{{a, "main thread"},
                                          {b, "thread " + argsOf(creations[0]).textOf("handle")}}));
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
    EXPECT_EQ(test::render(argsOf(release)), "{\"section\":\"" + aEnters[0].args.textOf("section") +
                                                 "\",\"woken\":false,\"release\":\"left free\"}");
    // ...so A, asking again after its second pause, gets it at once.
    const Slice &again = aEnters[1];
    EXPECT_EQ(again.args.textOf("section"), aEnters[0].args.textOf("section"));
    EXPECT_GE(msBetween(start, again.beginUs), 3000);
    EXPECT_LT(msBetween(again.beginUs, *again.endUs), 500)
        << "A had to wait to get its section back";
}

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
            test::JsonParser::parse(std::string_view(line).substr(0, line.size() - 1));
        begun += event && event->textOf("name") == "EnterCriticalSection" &&
                 event->textOf("ph") == "B" && event->find("tid") != nullptr &&
                 event->find("pid") != nullptr &&
                 event->find("tid")->number == event->find("pid")->number;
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
              "{\"section\":\"" + aEnters[0].args.textOf("section") +
                  "\",\"woken\":false,\"release\":\"handed to a thread\"}");

    const std::vector<Slice> bEnters = trace.slices(b, "EnterCriticalSection");
    const std::vector<Slice> bSuspensions = trace.slices(b, "Suspended");
    ASSERT_EQ(bEnters.size(), 1u);
    ASSERT_EQ(bSuspensions.size(), 1u);
    EXPECT_FALSE(bEnters[0].endUs.has_value()) << "B returned from its enter";
    EXPECT_FALSE(bSuspensions[0].endUs.has_value()) << "B was resumed";
}

TEST(Program, WithoutTheVariableWritesNoTraceAndSaysNothing)
{
    TemporaryDirectory directory;
    Invocation invocation;  // with no WIN32_POSIX_TRACE, whatever the test's environment holds
    invocation.directory = directory.path();
    const Outcome run = start(PROGRAM, invocation);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(isFullRun(run.out)) << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(directory.entries(), std::vector<std::string>{});
}

// A trace the run cannot write is the user's to know of, once, but it is no
// failure of the run's.
TEST(Program, UnwritableTraceIsSaidOnceAndChangesNothingElse)
{
    TemporaryDirectory directory;
    Invocation invocation;
    invocation.tracePath = directory / "missing/run.json";
    const Outcome run = start(PROGRAM, invocation);
    ASSERT_FALSE(run.killed);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(isFullRun(run.out)) << run.out;
    EXPECT_EQ(run.err, "win32_posix: cannot write trace to " + invocation.tracePath +
                           ": No such file or directory\n");
}

}  // namespace

// Runs the built program as a child process and reads what it writes, with
// the time each line arrives: the narration byte for byte, its pauses, its
// exit status, and what it does when it cannot start thread B or cannot
// write. Every run is bounded; a run that outlives its limit is killed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

const char *const kA1 = "THREAD *A*: Gets Critical Section\n";
const char *const kA2 = "THREAD *A* WAITING FOR 2 seconds\n";
const char *const kA3 = "THREAD *A*: Suspending Thread B (while its still waiting for the critsect\n";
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

enum class Output { Pipe, File, Closed, Full };

struct Invocation {
    std::vector<std::string> arguments;
    Output output = Output::Pipe;
    std::string outputFile;
    bool failThreadCreation = false;
    bool underMemcheck = false;
    long long killAfterMs = 60000;  // a run still going then has hung
};

struct Line {
    std::string text;
    long long atMs;  // since the child was started
};

struct Outcome {
    std::string out;
    std::string err;
    std::vector<Line> lines;
    bool exited = false;
    int status = -1;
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
        command = {VALGRIND, "--quiet", "--error-exitcode=99", "--leak-check=full",
                   "--show-leak-kinds=definite,indirect", "--errors-for-leak-kinds=definite,indirect"};
    } else if (std::strlen(EMULATOR) != 0) {
        command = {EMULATOR};
        if (invocation.failThreadCreation)
            command.insert(command.end(), {"-E", std::string("LD_PRELOAD=") + FAIL_THREADS_PRELOAD});
    }
    command.push_back(program);
    command.insert(command.end(), invocation.arguments.begin(), invocation.arguments.end());
    return command;
}

std::vector<std::string> environmentFor(const Invocation &invocation)
{
    std::vector<std::string> environment;
    for (char **entry = environ; *entry != nullptr; ++entry)
        environment.emplace_back(*entry);
    if (invocation.failThreadCreation && std::strlen(EMULATOR) == 0) {
        environment.push_back(std::string("LD_PRELOAD=") + FAIL_THREADS_PRELOAD);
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
    for (auto &s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

Outcome start(const char *program, const Invocation &invocation)
{
    std::vector<std::string> command = commandFor(program, invocation);
    std::vector<std::string> environment = environmentFor(invocation);
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    switch (invocation.output) {
    case Output::Pipe:
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
        break;
    case Output::File:
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, invocation.outputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        break;
    case Output::Closed:
        posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
        break;
    case Output::Full:
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
        break;
    }
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);

    const auto started = Clock::now();
    pid_t child = 0;
    auto argv = pointers(command);
    auto envp = pointers(environment);
    const int error = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    if (error != 0)
        throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(error));

    Outcome outcome;
    std::string partialLine;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        const long long left = invocation.killAfterMs - msSince(started);
        if (left <= 0) {
            outcome.killed = true;
            kill(child, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left)) <= 0)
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
            for (ssize_t i = 0; i < n; ++i) {
                partialLine += buffer[i];
                if (buffer[i] == '\n') {
                    outcome.lines.push_back({partialLine, at});
                    partialLine.clear();
                }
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
    outcome.exited = WIFEXITED(status);
    outcome.status = outcome.exited ? WEXITSTATUS(status) : -1;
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

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

TEST(Program, NarratesTheRunLineByLineWithItsPauses)
{
    const Outcome run = start(PROGRAM, Invocation{});
    ASSERT_FALSE(run.killed);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(isFullRun(run.out)) << run.out;
    EXPECT_EQ(run.err, "");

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
    run.outputFile = ::testing::TempDir() + "suspended-waiter-output.txt";
    const Outcome outcome = start(PROGRAM, run);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(isFullRun(readFile(run.outputFile))) << readFile(run.outputFile);
    std::remove(run.outputFile.c_str());
}

TEST(Program, ReportsThatThreadBCannotStart)
{
    Invocation run;
    run.failThreadCreation = true;
    const Outcome outcome = start(PROGRAM, run);
    ASSERT_FALSE(outcome.killed);
    EXPECT_TRUE(outcome.exited);
    EXPECT_NE(outcome.status, 0);
    EXPECT_NE(outcome.err.find("cannot start thread B"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out, kA1) << "went on without thread B";
}

class UnwritableOutput : public ::testing::TestWithParam<Output> {};

TEST_P(UnwritableOutput, EndsInAFailureStatus)
{
    Invocation run;
    run.output = GetParam();
    const Outcome outcome = start(PROGRAM, run);
    ASSERT_FALSE(outcome.killed);
    EXPECT_TRUE(outcome.exited);
    EXPECT_NE(outcome.status, 0);
    EXPECT_NE(outcome.err.find("cannot write to standard output"), std::string::npos) << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(Outputs, UnwritableOutput, ::testing::Values(Output::Closed, Output::Full),
                         [](const auto &info) { return info.param == Output::Closed ? "Closed" : "Full"; });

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
    ASSERT_FALSE(outcome.killed);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(isFullRun(outcome.out)) << outcome.out;
}

}  // namespace

// Runs a built program of the project's as a child process, for
// program_test.cpp, and reads what it writes with the time each line
// arrives. Every run is bounded; a run that outlives its limit is killed.
// The including target defines EMULATOR (the command that runs the build's
// binaries, empty where they run natively) and VALGRIND (memcheck, or empty).
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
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
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace test {

using Clock = std::chrono::steady_clock;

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
    bool sigpipeIgnored = false;  // as if started by a shell that ignores it
    bool sigxfszIgnored = false;  // likewise
    // The run's file size limit in bytes (RLIMIT_FSIZE, as `ulimit -f` sets
    // it in kilobytes); none where negative.
    long long fileSizeLimit = -1;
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

inline long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

inline std::vector<std::string> commandFor(const char *program, const Invocation &invocation)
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

inline std::vector<std::string> environmentFor(const Invocation &invocation)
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

inline std::vector<char *> pointers(std::vector<std::string> &strings)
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
inline void directOutput(posix_spawn_file_actions_t *actions, const Invocation &invocation,
                         int pipeEnd)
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

// What the parent sets on itself for the moment of a spawn, since a child
// inherits it and posix_spawn cannot set it: an ignored signal stays ignored
// across exec (a handled one does not), and so does a resource limit.
class InheritedForASpawn {
public:
    explicit InheritedForASpawn(const Invocation &invocation)
    {
        ignoredPipe_ = invocation.sigpipeIgnored && ignore(SIGPIPE, previousPipe_);
        ignoredFileSize_ = invocation.sigxfszIgnored && ignore(SIGXFSZ, previousFileSize_);
        if (invocation.fileSizeLimit >= 0 && getrlimit(RLIMIT_FSIZE, &previousLimit_) == 0) {
            rlimit limit = previousLimit_;
            limit.rlim_cur = static_cast<rlim_t>(invocation.fileSizeLimit);
            limited_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
        }
    }
    ~InheritedForASpawn()
    {
        if (limited_)
            setrlimit(RLIMIT_FSIZE, &previousLimit_);
        if (ignoredFileSize_)
            sigaction(SIGXFSZ, &previousFileSize_, nullptr);
        if (ignoredPipe_)
            sigaction(SIGPIPE, &previousPipe_, nullptr);
    }
    InheritedForASpawn(const InheritedForASpawn &) = delete;
    InheritedForASpawn &operator=(const InheritedForASpawn &) = delete;

private:
    static bool ignore(int signal, struct sigaction &previous)
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        return sigaction(signal, &ignore, &previous) == 0;
    }

    struct sigaction previousPipe_ {};
    struct sigaction previousFileSize_ {};
    bool ignoredPipe_ = false;
    bool ignoredFileSize_ = false;
    rlimit previousLimit_{};
    bool limited_ = false;
};

// Starts the program with standard output as the invocation says and
// standard error on `errEnd`. SIGPIPE and SIGXFSZ are reset to their
// defaults in the child unless the invocation asks for them ignored, and
// SIGINT always is, so that what the test runner inherited does not decide
// how a run ends: a runner started in the background by a shell without job
// control has SIGINT ignored, and would pass that on to a run that a test
// stops with it.
inline pid_t spawn(const char *program, const Invocation &invocation, int outEnd, int errEnd)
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
    if (!invocation.sigpipeIgnored)
        sigaddset(&defaults, SIGPIPE);
    if (!invocation.sigxfszIgnored)
        sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    pid_t child = 0;
    auto argv = pointers(command);
    auto envp = pointers(environment);
    int error = 0;
    {
        const InheritedForASpawn inherited(invocation);
        error = posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), envp.data());
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " +
                                 std::strerror(error));
    return child;
}

inline void recordEnd(Outcome &outcome, int status)
{
    outcome.exited = WIFEXITED(status);
    outcome.status = outcome.exited ? WEXITSTATUS(status) : -1;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

inline Outcome start(const char *program, const Invocation &invocation)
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

inline long long arrival(const Outcome &outcome, const char *text)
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
inline std::string temporaryFile(const char *name)
{
    return ::testing::TempDir() + name + "-" + std::to_string(getpid()) + ".txt";
}

inline std::string readFile(const std::string &path)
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

}  // namespace test

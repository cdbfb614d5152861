#pragma once

// Runs part of a test in a forked child process: for checks that change process-wide limits (the
// largest file the process may write) or that need a peak-memory figure of their own, untouched
// by what the test process did before. Windows has neither fork nor a file-size limit: there the
// tests that need a child say so with FORKED_CHILD_REQUIRED() and are skipped.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

#if ! defined(_WIN32)
 #include <poll.h>
 #include <signal.h>
 #include <sys/resource.h>
 #include <sys/wait.h>
 #include <unistd.h>
#endif

#define FORKED_CHILD_REQUIRED()                                                                            \
    if (! forked_child::available)                                                                         \
    GTEST_SKIP() << "needs a forked child with limits of its own (fork, setrlimit, getrusage): POSIX only"

namespace forked_child
{
struct Outcome
{
    bool exited = false;    // false when the child crashed, threw or could not be started
    std::int64_t value = 0; // what the body returned
};

#if defined(_WIN32)
inline constexpr bool available = false;
inline Outcome run(const std::function<std::int64_t()>&, std::chrono::milliseconds = {}) { return {}; }
inline bool limitFileSize(std::uint64_t) { return false; }
inline bool forbidNewThreads() { return false; }
inline bool runsAsRoot() { return false; }
inline std::int64_t peakResidentBytes() { return 0; }
inline std::int64_t residentBytes() { return 0; }
#else
inline constexpr bool available = true;

// Runs `body` in a child and hands back its result. The child ends with _exit, so nothing of the
// test process (static destructors, output buffers) runs twice. With a time limit, a child that has
// not answered by then is killed and counts as not exited: a body that hangs fails the test instead
// of stopping it.
inline Outcome run(const std::function<std::int64_t()>& body, std::chrono::milliseconds timeLimit = {})
{
    int channel[2];
    if (::pipe(channel) != 0)
        return {};
    const pid_t child = ::fork();
    if (child < 0)
    {
        ::close(channel[0]);
        ::close(channel[1]);
        return {};
    }
    if (child == 0)
    {
        ::close(channel[0]);
        try
        {
            const std::int64_t value = body();
            const bool sent = ::write(channel[1], &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value));
            ::_exit(sent ? 0 : 1);
        }
        catch (...)
        {
            ::_exit(2); // an exception must not unwind into the test framework's copy
        }
    }
    ::close(channel[1]);
    if (timeLimit.count() > 0)
    {
        pollfd answer { channel[0], POLLIN, 0 };
        if (::poll(&answer, 1, static_cast<int>(timeLimit.count())) <= 0)
            ::kill(child, SIGKILL);
    }
    Outcome outcome;
    const bool received = ::read(channel[0], &outcome.value, sizeof(outcome.value)) == static_cast<ssize_t>(sizeof(outcome.value));
    ::close(channel[0]);
    int status = 0;
    const bool reaped = ::waitpid(child, &status, 0) == child;
    outcome.exited = received && reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return outcome;
}

// Files written by this process may grow to at most `bytes`; a write past that fails (EFBIG)
// instead of ending the process with SIGXFSZ. For use inside a child.
inline bool limitFileSize(std::uint64_t bytes)
{
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit { static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes) };
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// No thread or process can be started from here on (they fail with EAGAIN): the process becomes
// the unprivileged user "nobody", whose process count is already at its new limit of none. Needs
// root; false where it cannot be done. For use inside a child.
// Whether this process may change its user (and so can be kept from starting threads).
inline bool runsAsRoot() { return ::geteuid() == 0; }

inline bool forbidNewThreads()
{
    const uid_t nobody = 65534;
    if (!runsAsRoot() || ::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0)
        return false;
    const rlimit none { 0, 0 };
    return ::setrlimit(RLIMIT_NPROC, &none) == 0;
}

// The most memory this process has held resident so far, in bytes. A child starts with its
// resident size at the fork, so the rise across a call in a child is that call's peak.
inline std::int64_t peakResidentBytes()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::int64_t>(usage.ru_maxrss) * 1024;
}

// What this process holds resident now, in bytes (Linux's /proc); -1 where it cannot be read.
inline std::int64_t residentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoll(line.substr(6)) * 1024;
    return -1;
}
#endif
} // namespace forked_child

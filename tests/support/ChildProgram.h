#pragma once

// A program a test starts and waits for, whose ending is kept as it was: the exit code of a program
// that ended on its own, or the signal that ended it. juce::ChildProcess reaps a child ended by a
// signal without keeping why and then reports exit code 0, so a crash (a sanitizer's abort, a
// segmentation fault) passed for a clean exit. Windows has no signals: there a crash already comes
// back as a non-zero exit code, and juce::ChildProcess does the work.

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#if ! defined(_WIN32)
 #include <cerrno>
 #include <csignal>
 #include <cstring>
 #include <fcntl.h>
 #include <spawn.h>
 #include <string>
 #include <sys/wait.h>
 #include <unistd.h>
 #include <vector>

extern char** environ;
#endif

class ChildProgram
{
public:
    ChildProgram() = default;
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    // A program still running when its owner goes is killed.
    ~ChildProgram()
    {
        if (isRunning())
            kill();
#if ! defined(_WIN32)
        if (output >= 0)
            ::close(output);
#endif
    }

    // Starts `arguments` (the program is looked up on PATH). `streams` takes juce::ChildProcess's
    // flags: the outputs named are read through readAllOutput, the others go to /dev/null.
    bool start(const juce::StringArray& arguments, int streams)
    {
#if defined(_WIN32)
        started = process.start(arguments, streams);
        return started;
#else
        std::vector<std::string> storage;
        for (const auto& argument : arguments)
            storage.push_back(argument.toStdString());
        std::vector<char*> argv;
        for (auto& argument : storage)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (storage.empty())
            return false;

        const bool reading = (streams & (juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr)) != 0;
        // Close-on-exec: a program started meanwhile on another thread must not keep the write end
        // open, or reading would wait for that program too.
        int channel[2] = { -1, -1 };
        if (reading && ::pipe2(channel, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        const std::pair<int, int> outputs[] = { { STDOUT_FILENO, juce::ChildProcess::wantStdOut },
                                                { STDERR_FILENO, juce::ChildProcess::wantStdErr } };
        for (const auto& [descriptor, flag] : outputs)
        {
            if ((streams & flag) != 0)
                ::posix_spawn_file_actions_adddup2(&actions, channel[1], descriptor);
            else
                ::posix_spawn_file_actions_addopen(&actions, descriptor, "/dev/null", O_WRONLY, 0);
        }
        const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        if (reading)
            ::close(channel[1]);
        if (spawned != 0)
        {
            pid = 0;
            if (reading)
                ::close(channel[0]);
            return false;
        }
        output = reading ? channel[0] : -1;
        started = true;
        return true;
#endif
    }

    bool isRunning()
    {
#if defined(_WIN32)
        return process.isRunning();
#else
        if (pid <= 0 || ended)
            return false;
        int status = 0;
        const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped == 0 || (reaped < 0 && errno == EINTR))
            return true;
        ended = true;
        if (reaped == pid && WIFEXITED(status))
            code = WEXITSTATUS(status);
        else if (reaped == pid && WIFSIGNALED(status))
            signal = WTERMSIG(status);
        return false;
#endif
    }

    // What the program wrote to the outputs asked for, up to its end.
    juce::String readAllOutput()
    {
#if defined(_WIN32)
        return process.readAllProcessOutput();
#else
        juce::MemoryOutputStream text;
        char buffer[4096];
        for (;;)
        {
            const auto got = output >= 0 ? ::read(output, buffer, sizeof(buffer)) : 0;
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            text.write(buffer, static_cast<size_t>(got));
        }
        return text.toString();
#endif
    }

    // Whether the program ended within `timeoutMs`.
    bool waitForEnd(int timeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(timeoutMs);
        while (isRunning())
        {
            if (juce::Time::getMillisecondCounter() > deadline)
                return false;
            juce::Thread::sleep(2);
        }
        return true;
    }

    // Kills the program and waits for it to go; it then counts as ended by SIGKILL.
    bool kill()
    {
#if defined(_WIN32)
        return process.kill();
#else
        if (!isRunning() || ::kill(pid, SIGKILL) != 0)
            return false;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        ended = true;
        signal = SIGKILL;
        return true;
#endif
    }

    // Once the program has ended: how a shell reports it, its exit code or 128 plus the signal that
    // ended it; -1 while it runs or when it never started.
    int exitStatus()
    {
        if (!started || isRunning())
            return -1;
#if defined(_WIN32)
        return static_cast<int>(process.getExitCode());
#else
        return signal != 0 ? 128 + signal : code;
#endif
    }

    // Whether the program ended on its own with exit code 0; if not, says how it ended.
    ::testing::AssertionResult endedCleanly()
    {
        if (!started)
            return ::testing::AssertionFailure() << "never started";
        if (isRunning())
            return ::testing::AssertionFailure() << "still running";
#if ! defined(_WIN32)
        if (signal != 0)
            return ::testing::AssertionFailure() << "ended by signal " << signal << " (" << ::strsignal(signal) << ")";
#endif
        const int status = exitStatus();
        if (status != 0)
            return ::testing::AssertionFailure() << "exited with " << status;
        return ::testing::AssertionSuccess();
    }

private:
    bool started = false;
#if defined(_WIN32)
    juce::ChildProcess process;
#else
    pid_t pid = 0;
    int output = -1;
    bool ended = false;
    int code = -1; // -1 when the status was lost (reaped elsewhere)
    int signal = 0;
#endif
};

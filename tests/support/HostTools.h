#pragma once

// Tests whose inputs are made or read back by the build machine's tools (sox, soxi, lame,
// espeak-ng, python3). On Linux they run as child processes. A Windows process under Wine cannot
// use CreateProcess for them: Wine starts a Linux program that way without the pipes it was given
// and hands back a process handle that never signals, so reading its output never ends. Wine's own
// spawn call starts it instead, with every Windows path among the arguments turned into the Unix
// path Wine maps it to and the output collected in a file. On Windows without Wine there are no
// such tools and those tests are skipped.

#include "support/ChildProgram.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <cstring>
#include <vector>

namespace host_tools
{
struct Result
{
    bool started = false;
    int exitCode = -1;
    juce::String output;
};

#if JUCE_WINDOWS
namespace detail
{
struct WineFunctions
{
    using ToUnix = char*(__cdecl*)(const wchar_t*);
    using Spawn = long(__cdecl*)(char* const*, int);
    using GetHeap = void*(__stdcall*)();
    using FreeHeap = int(__stdcall*)(void*, unsigned long, void*);

    WineFunctions()
    {
        kernel.open("kernel32.dll");
        ntdll.open("ntdll.dll");
        toUnix = reinterpret_cast<ToUnix>(kernel.getFunction("wine_get_unix_file_name"));
        getHeap = reinterpret_cast<GetHeap>(kernel.getFunction("GetProcessHeap"));
        freeHeap = reinterpret_cast<FreeHeap>(kernel.getFunction("HeapFree"));
        spawn = reinterpret_cast<Spawn>(ntdll.getFunction("__wine_unix_spawnvp"));
    }

    juce::String unixPath(const juce::String& windowsPath) const
    {
        char* path = toUnix(windowsPath.toWideCharPointer());
        if (path == nullptr)
            return windowsPath;
        const auto result = juce::String::fromUTF8(path);
        freeHeap(getHeap(), 0, path);
        return result;
    }

    juce::DynamicLibrary kernel, ntdll;
    ToUnix toUnix = nullptr;
    Spawn spawn = nullptr;
    GetHeap getHeap = nullptr;
    FreeHeap freeHeap = nullptr;
};

inline const WineFunctions& wine()
{
    static const WineFunctions functions;
    return functions;
}

// The Linux command line: the tool by its full path, Windows paths as Wine maps them.
inline juce::StringArray unixCommand(const juce::StringArray& arguments)
{
    juce::StringArray result;
    for (const auto& argument : arguments)
    {
        const bool isProgram = result.isEmpty();
        const bool isWindowsPath = argument.length() > 2 && argument[1] == ':' && argument[2] == '\\';
        if (isProgram && !argument.startsWithChar('/') && !isWindowsPath)
            result.add("/usr/bin/" + argument);
        else if (isWindowsPath)
            result.add(wine().unixPath(argument));
        else
            result.add(argument);
    }
    return result;
}
} // namespace detail

inline bool available()
{
    const auto& wine = detail::wine();
    return wine.toUnix != nullptr && wine.spawn != nullptr;
}

// Runs the tool to its end (at most timeoutSeconds) and gives its exit code and output.
inline Result run(const juce::StringArray& arguments, bool withStdErr = true, int timeoutSeconds = 120)
{
    Result result;
    if (!available() || arguments.isEmpty())
        return result;

    const auto outputFile = juce::File::createTempFile(".tool-output");
    // sh gets the output file and the command as its own arguments: nothing is quoted twice.
    juce::StringArray command { "/bin/sh", "-c",
                                withStdErr ? "out=$1; shift; exec \"$@\" >\"$out\" 2>&1 </dev/null"
                                           : "out=$1; shift; exec \"$@\" >\"$out\" </dev/null",
                                "sh", detail::wine().unixPath(outputFile.getFullPathName()), "/usr/bin/timeout",
                                juce::String(timeoutSeconds) };
    command.addArray(detail::unixCommand(arguments));

    std::vector<std::string> storage;
    for (const auto& argument : command)
        storage.push_back(argument.toStdString());
    std::vector<char*> argv;
    for (auto& argument : storage)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    // Waits for the tool; a status below zero is Wine's failure to start it.
    const long status = detail::wine().spawn(argv.data(), 1);
    result.started = status >= 0;
    result.exitCode = status >= 0 ? int(status) : -1;
    result.output = outputFile.loadFileAsString();
    outputFile.deleteFile();
    return result;
}
#else
inline bool available() { return true; }

inline Result run(const juce::StringArray& arguments, bool withStdErr = true, int timeoutSeconds = 120)
{
    Result result;
    ChildProgram process;
    const int streams = juce::ChildProcess::wantStdOut | (withStdErr ? juce::ChildProcess::wantStdErr : 0);
    if (!process.start(arguments, streams))
        return result;
    result.started = true;
    result.output = process.readAllOutput();
    // A tool that crashed counts as failed (a shell's 128 plus the signal), not as exit code 0.
    if (process.waitForEnd(timeoutSeconds * 1000))
        result.exitCode = process.exitStatus();
    else
        process.kill();
    return result;
}
#endif

// The samples of a file the tools wrote as raw 32-bit floats (sox's "-t raw -e floating-point").
inline std::vector<float> readRawFloats(const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData(block);
    std::vector<float> samples(block.getSize() / sizeof(float));
    std::memcpy(samples.data(), block.getData(), samples.size() * sizeof(float));
    return samples;
}
} // namespace host_tools

#define HOST_TOOLS_REQUIRED()                                                                                          \
    if (!host_tools::available())                                                                                      \
    GTEST_SKIP() << "makes its input with sox or espeak-ng, Linux programs that only a Windows process under Wine can start"

#pragma once

// Tests whose inputs are made or read back by the build machine's tools (sox, soxi, lame,
// espeak-ng, python3). Under Wine a Windows process starts them by their Unix path, with every
// Windows path among the arguments turned into the Unix path Wine maps it to; on Windows without
// Wine there are no such tools and those tests are skipped.

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

namespace host_tools
{
#if JUCE_WINDOWS
namespace detail
{
struct WineFunctions
{
    using ToUnix = char*(__cdecl*)(const wchar_t*);
    using GetHeap = void*(__stdcall*)();
    using FreeHeap = int(__stdcall*)(void*, unsigned long, void*);

    WineFunctions()
    {
        kernel.open("kernel32.dll");
        toUnix = reinterpret_cast<ToUnix>(kernel.getFunction("wine_get_unix_file_name"));
        getHeap = reinterpret_cast<GetHeap>(kernel.getFunction("GetProcessHeap"));
        freeHeap = reinterpret_cast<FreeHeap>(kernel.getFunction("HeapFree"));
    }

    juce::DynamicLibrary kernel;
    ToUnix toUnix = nullptr;
    GetHeap getHeap = nullptr;
    FreeHeap freeHeap = nullptr;
};

inline const WineFunctions& wine()
{
    static const WineFunctions functions;
    return functions;
}
} // namespace detail

inline bool available() { return detail::wine().toUnix != nullptr; }

// The command line a Windows process under Wine gives to start a Linux tool.
inline juce::StringArray command(const juce::StringArray& arguments)
{
    const auto& wine = detail::wine();
    if (wine.toUnix == nullptr)
        return arguments;

    juce::StringArray result;
    for (const auto& argument : arguments)
    {
        const bool isProgram = result.isEmpty();
        const bool isWindowsPath = argument.length() > 2 && argument[1] == ':' && argument[2] == '\\';
        if (isProgram && !argument.startsWithChar('/') && !isWindowsPath)
            result.add("/usr/bin/" + argument);
        else if (char* unixPath = isWindowsPath ? wine.toUnix(argument.toWideCharPointer()) : nullptr)
        {
            result.add(juce::String::fromUTF8(unixPath));
            wine.freeHeap(wine.getHeap(), 0, unixPath);
        }
        else
            result.add(argument);
    }
    return result;
}
#else
inline bool available() { return true; }
inline juce::StringArray command(const juce::StringArray& arguments) { return arguments; }
#endif
} // namespace host_tools

#define HOST_TOOLS_REQUIRED()                                                                                          \
    if (!host_tools::available())                                                                                      \
    GTEST_SKIP() << "makes its input with sox or espeak-ng, Linux programs that only a Windows process under Wine can start"

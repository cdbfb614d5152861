#pragma once

// Test helpers: environment variables and folders that are put back when the test ends.

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <ostream>
#include <map>
#include <optional>
#include <string>

class ScopedEnvironment
{
public:
    ScopedEnvironment() = default;
    ScopedEnvironment (const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator= (const ScopedEnvironment&) = delete;

    ~ScopedEnvironment()
    {
        for (const auto& [name, value] : saved)
        {
            if (value)
                ::setenv (name.c_str(), value->c_str(), 1);
            else
                ::unsetenv (name.c_str());
        }
    }

    // An empty optional unsets the variable.
    void set (const std::string& name, const std::optional<std::string>& value)
    {
        if (saved.find (name) == saved.end())
        {
            const char* old = std::getenv (name.c_str());
            saved[name] = old != nullptr ? std::optional<std::string> (old) : std::nullopt;
        }
        if (value)
            ::setenv (name.c_str(), value->c_str(), 1);
        else
            ::unsetenv (name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> saved;
};

// A fresh folder below the system's temporary folder, deleted with everything in it.
class TemporaryFolder
{
public:
    TemporaryFolder()
        // A unique name: test processes run in parallel and would race for "the next free" name.
        : root (juce::File::getSpecialLocation (juce::File::tempDirectory)
                    .getChildFile ("vocalith-services-test-" + juce::Uuid().toString()))
    {
        root.createDirectory();
    }
    ~TemporaryFolder() { root.deleteRecursively(); }

    TemporaryFolder (const TemporaryFolder&) = delete;
    TemporaryFolder& operator= (const TemporaryFolder&) = delete;

    juce::File operator/ (const juce::String& relative) const { return root.getChildFile (relative); }
    const juce::File& path() const { return root; }

    // Creates the file (and its folders) with the given text.
    juce::File write (const juce::String& relative, const juce::String& text = "x") const
    {
        const auto file = root.getChildFile (relative);
        file.getParentDirectory().createDirectory();
        file.replaceWithText (text, false, false, "\n");
        return file;
    }

    juce::File makeFolder (const juce::String& relative) const
    {
        const auto folder = root.getChildFile (relative);
        folder.createDirectory();
        return folder;
    }

private:
    juce::File root;
};

// Runs with the working folder moved, and puts it back.
class ScopedWorkingFolder
{
public:
    explicit ScopedWorkingFolder (const juce::File& folder)
        : previous (juce::File::getCurrentWorkingDirectory())
    {
        folder.createDirectory();
        folder.setAsCurrentWorkingDirectory();
    }
    ~ScopedWorkingFolder() { previous.setAsCurrentWorkingDirectory(); }

    ScopedWorkingFolder (const ScopedWorkingFolder&) = delete;
    ScopedWorkingFolder& operator= (const ScopedWorkingFolder&) = delete;

private:
    juce::File previous;
};

// Readable failure messages for paths.
namespace juce
{
inline void PrintTo (const File& file, std::ostream* os) { *os << file.getFullPathName(); }
} // namespace juce

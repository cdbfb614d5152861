#pragma once

// A fresh folder below the system's temporary folder, deleted with everything in it.

#include <juce_core/juce_core.h>

#include <ostream>

class TemporaryFolder
{
public:
    // The name is unique to this process: ctest runs test processes side by side, and a name that
    // is merely unused when looked at can be taken by another process a moment later.
    explicit TemporaryFolder(const juce::String& prefix = "vocalith-test-")
        : root(juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile(prefix + juce::Uuid().toString()))
    {
        root.createDirectory();
    }
    ~TemporaryFolder() { root.deleteRecursively(); }

    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    juce::File operator/(const juce::String& relative) const { return root.getChildFile(relative); }
    const juce::File& path() const { return root; }

    // Creates the file (and its folders) with the given text.
    juce::File write(const juce::String& relative, const juce::String& text = "x") const
    {
        const auto file = root.getChildFile(relative);
        file.getParentDirectory().createDirectory();
        file.replaceWithText(text, false, false, "\n");
        return file;
    }

    juce::File makeFolder(const juce::String& relative) const
    {
        const auto folder = root.getChildFile(relative);
        folder.createDirectory();
        return folder;
    }

private:
    juce::File root;
};

// Readable failure messages for paths.
namespace juce
{
inline void PrintTo(const File& file, std::ostream* os) { *os << file.getFullPathName(); }
} // namespace juce

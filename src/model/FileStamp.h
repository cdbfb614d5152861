// What a file's size and modification time were when it was read, so that a digest taken from it
// can be reused while both stay the same instead of reading the whole file again.
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

struct FileStamp
{
    int64_t size = -1; // -1: nothing known
    int64_t modifiedNs = 0;

    // The file's stamp now; unknown for anything but a regular file.
    static FileStamp of(const juce::File& file);

    // True when this stamp is known and the file still shows it.
    bool matches(const juce::File& file) const;

    bool operator==(const FileStamp& other) const noexcept
    {
        return size == other.size && modifiedNs == other.modifiedNs;
    }
};

// SHA-256 (FIPS 180-4) of audio files, so a project can recognise the file it was made from.
#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

class SHA256Utils
{
public:
    // 64 lower-case hex digits, or "" when the file is missing, not a regular file, unreadable,
    // or changes size while it is read.
    static juce::String fileSHA256(const juce::File& file);
    // Digest of a block of memory in the same form.
    static juce::String dataSHA256(const void* data, std::size_t size);

    SHA256Utils() = delete;
};

// Replaces the whole content of a file so that a failed write never leaves a damaged file behind:
// the new content goes to a temporary file beside the target, is flushed and checked to have
// arrived in full, and only then takes the target's place. On any failure the target keeps its old
// bytes, the result is false and the temporary file is removed. A writer that is killed cannot
// remove its temporary file: the next write into the same folder does, once no live writer holds
// a lock on it and it has not changed for five minutes.
#pragma once

#include <juce_core/juce_core.h>

#include <functional>

class CheckedFileReplace
{
public:
    CheckedFileReplace() = delete;

    // Writes the content through the stream it is given; false when it could not write it all.
    using Writer = std::function<bool(juce::OutputStream&)>;

    // The text as UTF-8 without a byte-order mark. With `lineEndings`, every line break is
    // written as that sequence (as juce::OutputStream::writeText does).
    static bool replaceWithText(const juce::File& target, const juce::String& text, const char* lineEndings = nullptr);

    // The content the writer produces.
    static bool replaceWith(const juce::File& target, const Writer& writer);
};

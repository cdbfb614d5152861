#pragma once

// Shared by the io tests: running the command-line tools that read back what we write (sox, soxi,
// lame, python3 with mido), making audio files with them, and waiting on the message loop.

#include "support/HostTools.h"
#include "support/MessageLoop.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <vector>

namespace io_test
{
struct ToolOutput
{
    int exitCode = -1;
    juce::String text;
};

inline ToolOutput runTool(const juce::StringArray& arguments,
                          int streams = juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr)
{
    const auto result = host_tools::run(arguments, (streams & juce::ChildProcess::wantStdErr) != 0);
    return { result.exitCode, result.output };
}

// soxi's answer for one field ("-r" rate, "-c" channels, "-b" bits, "-s" samples, "-t" type).
inline juce::String soxi(const juce::File& file, const juce::String& field)
{
    return runTool({ "soxi", field, file.getFullPathName() }, juce::ChildProcess::wantStdOut).text.trim();
}

// Writes `buffer` as raw 32-bit floats and lets sox turn it into `target` (its extension picks the
// format); extra sox output options go before the target.
inline bool makeWithSox(const juce::AudioBuffer<float>& buffer, int rate, const juce::File& target,
                        const juce::StringArray& outputOptions = {})
{
    const auto raw = target.withFileExtension("f32");
    {
        juce::FileOutputStream out(raw);
        if (!out.openedOk())
            return false;
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                out.writeFloat(buffer.getSample(ch, i));
    }
    juce::StringArray arguments { "sox", "-t", "raw", "-r", juce::String(rate), "-e", "floating-point", "-b", "32",
                                  "-c", juce::String(buffer.getNumChannels()), raw.getFullPathName() };
    arguments.addArray(outputOptions);
    arguments.add(target.getFullPathName());
    const bool ok = runTool(arguments).exitCode == 0;
    raw.deleteFile();
    return ok;
}

// Reads any file sox understands as interleaved floats into a buffer of `channels` channels.
inline juce::AudioBuffer<float> readWithSox(const juce::File& file, int channels)
{
    const auto raw = file.getSiblingFile(file.getFileName() + ".back.f32");
    runTool({ "sox", file.getFullPathName(), "-t", "raw", "-e", "floating-point", "-b", "32", raw.getFullPathName() });
    juce::MemoryBlock data;
    raw.loadFileAsData(data);
    raw.deleteFile();
    const int frames = int(data.getSize() / (sizeof(float) * size_t(channels)));
    juce::AudioBuffer<float> buffer(channels, frames);
    const auto* values = static_cast<const float*>(data.getData());
    for (int i = 0; i < frames; ++i)
        for (int ch = 0; ch < channels; ++ch)
            buffer.setSample(ch, i, juce::ByteOrder::swapIfBigEndian(values[i * channels + ch]));
    return buffer;
}

// A test signal: a different sine per channel, quiet enough that mixes never clip.
inline juce::AudioBuffer<float> sines(int channels, int frames, int rate)
{
    juce::AudioBuffer<float> buffer(channels, frames);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            buffer.setSample(ch, i,
                             0.4f * float(std::sin(2.0 * juce::MathConstants<double>::pi * 220.0 * (ch + 1) * i / rate)));
    return buffer;
}

using message_loop::pumpUntil;

// Behave as the standalone program does, so JUCE installs its X error handlers: without them a
// window without native decorations on a bare X server dies on a BadAtom error.
struct StandaloneLike
{
    StandaloneLike()
    {
        juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
    }
};

// Tests that post to the message thread or open windows need one.
class MessageLoopTest : public ::testing::Test
{
protected:
    StandaloneLike standaloneLike;
    juce::ScopedJuceInitialiser_GUI juce;
    TemporaryFolder folder;
};
} // namespace io_test

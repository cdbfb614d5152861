// Reads an audio file into memory without trusting its header: every length and rate it claims is
// checked against what the file holds and what the project can address before anything is sized
// from it. Shared by every loader of audio files, so they refuse the same files for the same reasons.
#pragma once

#include "model/SampleBlocks.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <memory>

class CheckedAudioReader
{
public:
    // A take of n samples has n / 512 + 1 frames; they must stay within the project's frame
    // limit, which also keeps every sample index inside an int.
    static const juce::int64 maxSamples;

    // No voice is recorded below this; a file at a lower rate would become hours of audio once
    // resampled, so it is refused when opened.
    static const double minSampleRate;

    struct Result
    {
        juce::AudioBuffer<float> samples;
        double sampleRate = 0.0;
        juce::String error; // empty on success

        bool succeeded() const noexcept { return error.isEmpty(); }
    };

    // Opens the file with JUCE's basic formats and checks its header, including the length the
    // take would have once resampled to 44100 Hz; see getError().
    explicit CheckedAudioReader(const juce::File& file);
    ~CheckedAudioReader();

    bool isOpen() const noexcept { return reader != nullptr; }
    const juce::String& getError() const noexcept { return openError; }
    double getSampleRate() const noexcept;
    juce::int64 getLengthInSamples() const noexcept;
    int getNumChannels() const noexcept;

    // Reads the whole file as one channel: a mono file as it is, any other the mean of its first
    // two channels, mixed block by block. A compressed file ends at its claimed length or where
    // its decoder runs out of data, whichever comes first. `shouldStop` is asked between blocks;
    // a stop ends with an error.
    Result readMono(const std::function<bool()>& shouldStop = {});

    // The same into one channel of sample blocks held in one piece (SampleBlocks::inOnePiece): a
    // PCM file is read straight into them, so the take is never held twice.
    struct BlocksResult
    {
        SampleBlocks samples;
        double sampleRate = 0.0;
        juce::String error; // empty on success

        bool succeeded() const noexcept { return error.isEmpty(); }
    };
    BlocksResult readMonoBlocks(const std::function<bool()>& shouldStop = {});

    // One channel of the same length: (channel 0 + channel 1) * 0.5, or a copy of a mono buffer.
    static juce::AudioBuffer<float> mixToMono(const juce::AudioBuffer<float>& buffer);

    // Samples that linear resampling with this ratio (source rate / target rate) produces, or -1
    // when the ratio is unusable or the result exceeds maxSamples.
    static juce::int64 resampledLength(juce::int64 numSamples, double ratio) noexcept;

    // Linear resampling of channel 0 into one channel of resampledLength() samples; fails past the
    // limits or when memory runs out.
    static Result resampleLinear(const juce::AudioBuffer<float>& input, double ratio, double targetRate);

private:
    class DecoderInput;

    Result readUncompressed(const std::function<bool()>& shouldStop);
    // Reads the PCM file's samples, mixed to one channel, into `out`; false (with `error`) when it stops.
    bool readUncompressedInto(float* out, int length, const std::function<bool()>& shouldStop, juce::String& error);
    Result readInBlocks(const std::function<bool()>& shouldStop);

    juce::AudioFormatManager formats;
    std::unique_ptr<juce::AudioFormatReader> reader;
    DecoderInput* input = nullptr; // owned by the reader
    bool compressed = false;
    juce::String openError;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(CheckedAudioReader)
};

#pragma once

// A region's span read for its analysis away from the host's thread. Made on the host's thread,
// where the region is sure to be there and where ARA wants the host's audio readers made: it takes
// the host's reader for the region's source and where the span lies. Read once on a worker, it
// touches neither the region nor its source: the reader stops reading when the host removes the
// source, ends its sample access or changes its samples (the read then ends without audio), and
// is let go of on the message thread, where it was made.

#include "ara/AraRegionAudio.h"
#include "platform/AraLayer.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>
#include <memory>
#include <optional>

class AraRegionRead
{
public:
    // The host's reader is asked for this many samples at a time: a host removing the source while
    // the worker reads waits for at most one such read, and a superseded read stops after it.
    static constexpr int samplesPerRead = 1 << 15;

    // Host's thread: the read of the region's source audio (first channel, at the source's rate)
    // after a silent lead-in (AraCanvasAnalysis::leadInSeconds); the buffer begins at
    // getBufferStartSeconds() on the timeline: at least the lead-in before the region's start, on
    // a whole project frame, not below 0. Only the span is read: a region late on the timeline
    // costs no more than one at its start. Null when the region has no samples to read (no source,
    // no sample access, no duration) or when the length would not fit a 32-bit sample count.
    static std::shared_ptr<AraRegionRead> prepare(const ara::ARAPlaybackRegion& region);
    ~AraRegionRead();

    double getSampleRate() const noexcept { return sampleRate; }
    double getBufferStartSeconds() const noexcept { return bufferStartSeconds; }
    // The buffer's length: lead-in and region.
    int getNumSamples() const noexcept { return leadInSamples + regionSamples; }

    // Worker: reads the span, asking `stop` between the host's reads. Nothing when a read failed
    // (the source went or changed) or `stop` said so. Reads once: the reader is let go of after it.
    std::optional<juce::AudioBuffer<float>> read(const std::function<bool()>& stop = {});

private:
    AraRegionRead() = default;

    std::unique_ptr<ara::ARAAudioSourceReader> reader;
    double sampleRate = 0.0;
    double bufferStartSeconds = 0.0;
    int leadInSamples = 0;
    int regionSamples = 0;
    // Where the region's samples come from, within the region's part of the buffer.
    AraRegionAudio::SourceSpan span;
};

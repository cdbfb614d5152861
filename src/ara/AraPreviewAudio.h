#pragma once

// A note-region preview built on the message thread when the editor asks for it: the span's audio
// at the host rate (the region's processed audio where present, its source audio elsewhere),
// immutable once published. The editor renderer only plays it and compares the region pointer,
// so a region the host destroys meanwhile is never read on the audio thread.

#include "platform/AraLayer.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>

struct AraPreviewAudio
{
    juce::AudioBuffer<float> audio; // empty: the span has no audio, the preview is silent
    double sampleRate = 0.0;
    double startSeconds = 0.0;       // the request as the editor made it
    double endSeconds = 0.0;
    const ara::ARAPlaybackRegion* region = nullptr; // identity only, never dereferenced by the renderer
    juce::String regionKey;

    // Builds the span [max(regionStart, start), min(end, regionEnd)] of the region at `sampleRate`
    // with `numChannels` channels.
    static std::shared_ptr<const AraPreviewAudio> build(const ara::ARAPlaybackRegion& region, double startSeconds,
                                                        double endSeconds, double sampleRate, int numChannels);
};

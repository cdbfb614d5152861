#pragma once

// What the editor's play-head poll (AAX with ARA) pushes to the view: the host position when it
// changed and the play state when it changed, everything on the first poll, and one "stopped"
// when the host stops giving a position while it was playing.

#include <juce_audio_basics/juce_audio_basics.h>

class HostPlayHeadPoll
{
public:
    struct Push
    {
        bool position = false;
        double seconds = 0.0;
        bool playState = false;
        bool playing = false;
    };

    // sampleRate converts a position given only in samples (0 when unknown).
    Push poll(const juce::Optional<juce::AudioPlayHead::PositionInfo>& position, double sampleRate);

    // Equal when both are finite and differ by at most the smallest normal double or by the
    // larger magnitude times the double epsilon; otherwise only when exactly equal.
    static bool samePosition(double a, double b) noexcept;

private:
    double lastPositionSeconds = 0.0;
    bool lastPlaying = false;
    bool hasPolled = false;
};

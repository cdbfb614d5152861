#pragma once

// A thin front over an AudioEngine for the editor controller: a playing flag of its own and two
// forwarding callbacks. The engine is borrowed; every call does nothing while none is bound.

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <functional>

class AudioEngine;

class PlaybackController
{
public:
    PlaybackController() = default;

    void setAudioEngine(AudioEngine* newEngine) noexcept { engine = newEngine; }
    AudioEngine* getAudioEngine() const noexcept { return engine; }

    void setPositionCallback(std::function<void(double)> callback) { positionCallback = std::move(callback); }
    void setFinishCallback(std::function<void()> callback) { finishCallback = std::move(callback); }

    // Points the engine's callbacks at this controller's, replacing whatever the engine had.
    void setupCallbacks();

    void play();
    void pause();
    void stop();
    void seek(double seconds);

    bool isPlaying() const noexcept { return playing; }
    double getCurrentTime() const;
    double getDuration() const;

    // Loads without keeping the position; the playing flag is left as it was.
    void loadWaveform(const juce::AudioBuffer<float>& buffer, int sampleRate);

private:
    std::function<void(double)> positionCallback;
    std::function<void()> finishCallback;
    AudioEngine* engine = nullptr;
    bool playing = false;

    JUCE_DECLARE_WEAK_REFERENCEABLE(PlaybackController)
    JUCE_DECLARE_NON_COPYABLE(PlaybackController)
};

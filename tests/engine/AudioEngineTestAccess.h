#pragma once

// The playback engine's private state that its tests read: the lock, the loop, the position and
// the loaded take as the audio thread reads it.

#include "engine/AudioEngine.h"

#include <vector>

struct AudioEngineTestAccess
{
    static juce::SpinLock& lock(AudioEngine& e) { return e.lock; }
    static std::int64_t loopBegin(const AudioEngine& e) { return e.loopBeginSample.load(); }
    static std::int64_t loopEnd(const AudioEngine& e) { return e.loopEndSample.load(); }
    static bool loopEnabled(const AudioEngine& e) { return e.loopEnabled.load(); }
    static std::int64_t positionSamples(const AudioEngine& e) { return e.positionSamples.load(); }

    // Every sample of the loaded take through the audio thread's own read (message thread).
    static std::vector<float> loadedSamples(const AudioEngine& e)
    {
        if (e.snapshot == nullptr)
            return {};
        std::vector<float> samples(static_cast<std::size_t>(e.snapshot->length));
        AudioEngine::gather(*e.snapshot, 0, static_cast<int>(samples.size()), samples.data());
        return samples;
    }
};

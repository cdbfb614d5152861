#pragma once

// The playback engine's private state that its tests read: the lock, the loop and the position.

#include "engine/AudioEngine.h"

struct AudioEngineTestAccess
{
    static juce::SpinLock& lock(AudioEngine& e) { return e.lock; }
    static std::int64_t loopBegin(const AudioEngine& e) { return e.loopBeginSample.load(); }
    static std::int64_t loopEnd(const AudioEngine& e) { return e.loopEndSample.load(); }
    static bool loopEnabled(const AudioEngine& e) { return e.loopEnabled.load(); }
    static std::int64_t positionSamples(const AudioEngine& e) { return e.positionSamples.load(); }
};

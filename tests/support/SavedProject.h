// A project as a save stores it for a take already on disk: the take's hash and rate and a steady,
// voiced 220 Hz pitch on every frame, no notes yet. Its open reads the take and runs no analysis.
#pragma once

#include "model/Project.h"
#include "model/SHA256Utils.h"

#include <juce_core/juce_core.h>

inline Project savedProjectOver(const juce::File& take, int lengthSamples, int sampleRate)
{
    Project saved;
    saved.audioFile = take;
    saved.audioSha256 = SHA256Utils::fileSHA256(take);
    saved.audioData.sampleRate = sampleRate;
    const int frames = lengthSamples / 512 + 1;
    saved.audioData.f0.assign((size_t) frames, 220.0f);
    saved.audioData.voicedMask.assign((size_t) frames, true);
    return saved;
}

// Checks a detector's frame pitch against the take's own periodicity. A detector can read a
// strong harmonic of a low voice, where a formant sits on it, for a whole steady stretch; the
// audio then repeats clearly at a multiple of the period read and poorly at the period itself.
// Such a stretch is moved down to the period the audio shows, when that continues the voice
// beside it. Noise repeats poorly at every lag, so it stays as read.
#pragma once

#include <cstdint>
#include <vector>

class HarmonicLockCheck
{
public:
    HarmonicLockCheck() = delete;

    // f0: one value per project frame of 512 samples (frame j centred on sample 512 j), a value
    // not above 0 meaning unvoiced; samples: the take's channel the detector read.
    static std::vector<float> correct(const std::vector<float>& f0, const float* samples, int64_t numSamples,
                                      int sampleRate);
};

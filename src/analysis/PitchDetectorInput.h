// Front-end steps the neural pitch detectors share: both read the take at 16 kHz and weight their
// 1024-sample frames with the same Hann window.
#pragma once

#include <vector>

class PitchDetectorInput
{
public:
    // Linear interpolation in double; a take already at 16 kHz is copied as it is. Non-finite
    // samples are read as 0.
    static std::vector<float> resampleTo16k(const float* samples, int numSamples, int sampleRate);
    // Samples first .. end - 1 of that take at 16 kHz, the same values as the whole take's: a
    // detector working in pieces reads one piece at a time.
    static std::vector<float> resampleTo16k(const float* samples, int numSamples, int sampleRate, int first, int end);
    // How many samples the take has at 16 kHz.
    static int lengthAt16k(int numSamples, int sampleRate);

    // Symmetric Hann window of 1024 points (0 at both ends).
    static std::vector<float> hannWindow1024();
};

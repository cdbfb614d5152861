#pragma once

// Puts the pitch detectors' output (100 values per second) onto project frames of 512 samples and
// marks the frames that carry voice by loudness. Shared by every analysis pipeline, so the curves
// of a take do not depend on which pipeline analysed it.

#include <cstdint>
#include <vector>

class PitchFrameMapping
{
public:
    // How the detector position of a frame is computed: the two pipelines were written with
    // different (not always bit-equal) forms of j × 51200 / rate.
    enum class Position
    {
        DivideByRate,        // j × 51200 / rate
        MultiplyByReciprocal // j × 51200 × (1 / rate)
    };

    // Frame j takes the log-frequency blend of the two neighbouring detector values when both are
    // voiced, else the voiced one; past the end, the last value (0 when unvoiced).
    static std::vector<float> mapToFrames(const std::vector<float>& raw, int numFrames, int sampleRate,
                                          Position position);

    static std::vector<bool> voicedMask(const std::vector<float>& f0);

    // Frame m is active when its samples [512m, min(512m + 512, n)) have an RMS above 0.008;
    // frames starting at or beyond n are inactive.
    static std::vector<bool> vadMask(const float* samples, int64_t numSamples, int numFrames);

    static constexpr float vadRmsThreshold = 0.008f;
};

#pragma once

// Cleans the raw frame-by-frame F0 of a pitch detector before it becomes the project's F0 curve:
// short runs read on a harmonic, single-frame jumps, a median pass, Gaussian smoothing over voiced
// neighbours and linear filling of short unvoiced gaps. F0 values are Hz, a value not above 0 means
// no pitch. Every function reads only its input and returns a new curve.

#include <vector>

class F0Smoother
{
public:
    F0Smoother() = delete;

    static std::vector<float> smoothF0(const std::vector<float>& f0, const std::vector<bool>& voicedMask);

    // Replaces each run of at most maxRun frames that climbs to 2.5 times the pitch on both sides of
    // it, where those sides agree within 1.5 semitones, by the glide between the sides. Gaps of up
    // to maxGap unvoiced frames may separate a run from its sides and stay unvoiced. A run with an
    // unvoiced stretch on one side stays: it may be a voiced consonant or a voice ringing on.
    static std::vector<float> removeHarmonicRuns(const std::vector<float>& f0, int maxRun, int maxGap);
    static std::vector<float> removeOutliers(const std::vector<float>& f0, float threshold);
    static std::vector<float> medianFilter(const std::vector<float>& f0, int windowSize);
    static std::vector<float> smoothTransitions(const std::vector<float>& f0,
                                                const std::vector<bool>& voicedMask, int windowSize);
    static std::vector<float> interpolateUnvoiced(const std::vector<float>& f0,
                                                  const std::vector<bool>& voicedMask, int maxGap);

    // Median of the positive values in [start, end], both inclusive and clamped to the curve; 0 when none.
    static float getMedian(const std::vector<float>& values, int start, int end);

    // True when either value is unvoiced or to / from lies within [1 / maxRatio, maxRatio].
    static bool isReasonableJump(float from, float to, float maxRatio);
};

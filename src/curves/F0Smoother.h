#pragma once

// Cleans the raw frame-by-frame F0 of a pitch detector before it becomes the project's F0 curve:
// single-frame jumps, a median pass, Gaussian smoothing over voiced neighbours and linear filling
// of short unvoiced gaps. F0 values are Hz, a value not above 0 means no pitch. Every function
// reads only its input and returns a new curve.

#include <vector>

class F0Smoother
{
public:
    F0Smoother() = delete;

    static std::vector<float> smoothF0(const std::vector<float>& f0, const std::vector<bool>& voicedMask);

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

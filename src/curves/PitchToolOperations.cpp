/*
 * Reshapes a delta curve frame by frame, working on copies, so the input stays untouched and the
 * result keeps its length. The full chain scales and tilts inline, then hands its running result
 * to smoothBoundary once per side. The other helpers stand apart from that chain and share no
 * state with it.
 */
#include "curves/PitchToolOperations.h"

#include <algorithm>
#include <cmath>

std::vector<float> PitchToolOperations::applyAllTransformations(const std::vector<float>& delta, float tiltLeft,
                                                                float tiltRight, float varianceScale,
                                                                int smoothLeftFrames, int smoothRightFrames,
                                                                const AdjacentNoteContext& context)
{
    if (delta.empty())
        return {};

    std::vector<float> result(delta);
    const size_t n = result.size();

    // Variance first, so that tilts and boundary targets are not scaled.
    if (std::abs(varianceScale - 1.0f) > 0.001f)
        for (auto& v : result)
            v *= varianceScale;

    // With a single frame the span would be 0 and the ramp would divide by it, so both tilts need
    // two frames.
    if (std::abs(tiltLeft) > 0.001f && n > 1)
    {
        const float span = static_cast<float>(n - 1);
        for (size_t i = 0; i < n; ++i)
            result[i] += tiltLeft * (1.0f - static_cast<float>(i) / span);
    }

    if (std::abs(tiltRight) > 0.001f && n > 1)
    {
        const float span = static_cast<float>(n - 1);
        for (size_t i = 0; i < n; ++i)
            result[i] += tiltRight * static_cast<float>(i) / span;
    }

    // Smoothing last, so a boundary frame lands exactly on its target whatever the tilt.
    if (smoothLeftFrames > 0)
        result = smoothBoundary(result, 0, smoothLeftFrames, context.hasLeft ? context.leftValue : 0.0f);
    // This pass works on the left pass's output, so on a short curve the two spans can overlap. A
    // side without a neighbour is pulled to 0, the base pitch itself.
    if (smoothRightFrames > 0)
        result = smoothBoundary(result, 1, smoothRightFrames, context.hasRight ? context.rightValue : 0.0f);

    return result;
}

std::vector<float> PitchToolOperations::tiltDeltaPitch(const std::vector<float>& delta, float pivot, float amount)
{
    std::vector<float> result(delta);
    const size_t n = result.size();
    if (n < 2)
        return result;

    const float p = std::clamp(pivot, 0.0f, 1.0f);
    // At least 0.5, so the division is safe at either extreme. With pivot 0.25 and amount 2, the
    // last frame gains 2 and the first loses about 0.67.
    const float farthest = std::max(p, 1.0f - p);
    const float span = static_cast<float>(n - 1);
    for (size_t i = 0; i < n; ++i)
        result[i] += amount * (static_cast<float>(i) / span - p) / farthest;
    return result;
}

std::vector<float> PitchToolOperations::reduceVariance(const std::vector<float>& delta, float scale)
{
    std::vector<float> result(delta);
    for (auto& v : result)
        v *= scale;
    return result;
}

std::vector<float> PitchToolOperations::smoothBoundary(const std::vector<float>& delta, int side, int frames,
                                                       float target)
{
    std::vector<float> result(delta);
    if (result.empty() || (side != 0 && side != 1) || frames < 1)
        return result;

    const int n = static_cast<int>(result.size());
    // Limiting the span to the curve's length keeps both index directions in range.
    const int c = std::max(std::min(frames, n), 1);
    const float cSquared = static_cast<float>(c) * static_cast<float>(c);
    for (int k = 0; k < c; ++k)
    {
        // Bell-shaped falloff: for c = 4 the weights are 1, 0.88, 0.61 and 0.32 going inwards.
        const float weight = std::exp(-2.0f * static_cast<float>(k) * static_cast<float>(k) / cSquared);
        float& v = result[static_cast<size_t>(side == 0 ? k : n - 1 - k)];
        v = v + (target - v) * weight;
    }
    return result;
}

float PitchToolOperations::computeMean(const std::vector<float>& values)
{
    if (values.empty())
        return 0.0f;
    float sum = 0.0f;
    for (const float v : values)
        sum += v;
    return sum / static_cast<float>(values.size());
}

#include "curves/F0Smoother.h"

#include <algorithm>
#include <cmath>

namespace
{
// Median of a small scratch buffer (reordered in place); an even count gives the mean of the two
// middle values. The buffer must not be empty.
float medianOf(std::vector<float>& values)
{
    const auto count = values.size();
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(count / 2);
    std::nth_element(values.begin(), mid, values.end());
    const float upper = *mid;
    if (count % 2 == 1)
        return upper;
    // After nth_element everything before mid is <= upper; the lower middle value is their maximum.
    const float lower = *std::max_element(values.begin(), mid);
    return (lower + upper) / 2.0f;
}
} // namespace

std::vector<float> F0Smoother::smoothF0(const std::vector<float>& f0, const std::vector<bool>& voicedMask)
{
    if (f0.empty())
        return {};

    auto result = removeHarmonicRuns(f0, 6, 2);
    result = removeOutliers(result, 1.5f);
    result = medianFilter(result, 5);
    result = smoothTransitions(result, voicedMask, 3);
    return interpolateUnvoiced(result, voicedMask, 5);
}

std::vector<float> F0Smoother::removeHarmonicRuns(const std::vector<float>& f0, int maxRun, int maxGap)
{
    // A detector that locks onto a strong harmonic of a low voice reads 3-6 times its pitch for a few
    // frames. A sung octave (2x) or an ornament stays well under 2.5x, and a leap that is held
    // outlasts maxRun frames.
    const float harmonic = std::log(2.5f);
    const float agree = 1.5f * std::log(2.0f) / 12.0f;

    std::vector<float> result(f0);
    std::vector<int> voiced;
    for (int i = 0; i < static_cast<int>(f0.size()); ++i)
        if (f0[static_cast<size_t>(i)] > 0.0f)
            voiced.push_back(i);
    const auto frame = [&](size_t k) { return static_cast<size_t>(voiced[k]); };
    const auto pitch = [&](size_t k) { return std::log(f0[frame(k)]); };
    const auto linked = [&](size_t k) { return voiced[k + 1] - voiced[k] - 1 <= maxGap; };
    // Frames [from, to) sit on a harmonic of base, but for the first and the last, which the step to
    // the project's frames may have blended with the voice beside them. A run that also holds a real
    // change of pitch is no detector error and stays.
    const auto onHarmonic = [&](size_t from, size_t to, float base) {
        for (size_t k = from + 1; k + 1 < to; ++k)
            if (pitch(k) - base < harmonic)
                return false;
        return true;
    };

    // The run is every frame off its left side by more than the agreement, up to the first that
    // agrees; its frames take the glide between the sides.
    size_t p = 0;
    while (p + 1 < voiced.size())
    {
        const float side = pitch(p);
        size_t q = p + 1;
        float peak = 0.0f;
        while (q < voiced.size() && linked(q - 1) && std::abs(pitch(q) - side) > agree
               && voiced[q] - voiced[p + 1] < maxRun)
        {
            peak = std::max(peak, pitch(q) - side);
            ++q;
        }
        const bool closed = q > p + 1 && q < voiced.size() && linked(q - 1) && std::abs(pitch(q) - side) <= agree;
        if (!closed || peak < harmonic || !onHarmonic(p + 1, q, side))
        {
            ++p;
            continue;
        }
        const float right = pitch(q);
        const float span = static_cast<float>(voiced[q] - voiced[p]);
        for (size_t k = p + 1; k < q; ++k)
            result[frame(k)] = std::exp(side + (right - side) * static_cast<float>(voiced[k] - voiced[p]) / span);
        p = q;
    }
    return result;
}

std::vector<float> F0Smoother::removeOutliers(const std::vector<float>& f0, float threshold)
{
    std::vector<float> result(f0);
    const int n = static_cast<int>(f0.size());
    // Without a positive ratio bound nothing can be judged an outlier.
    if (n < 2 || !(threshold > 0.0f))
        return result;

    const float lowerBound = 1.0f / threshold;
    for (int k = 1; k < n; ++k)
    {
        const float prev = f0[static_cast<size_t>(k - 1)];
        const float cur = f0[static_cast<size_t>(k)];
        if (!(cur > 0.0f && prev > 0.0f))
            continue;

        const float ratio = cur / prev;
        const bool outlier = ratio > threshold || !(ratio >= lowerBound);
        if (!outlier)
            continue;

        if (k + 1 < n && f0[static_cast<size_t>(k + 1)] > 0.0f)
            result[static_cast<size_t>(k)] = (prev + f0[static_cast<size_t>(k + 1)]) / 2.0f;
        else
            result[static_cast<size_t>(k)] = prev;
    }
    return result;
}

std::vector<float> F0Smoother::medianFilter(const std::vector<float>& f0, int windowSize)
{
    if (windowSize < 1 || f0.empty())
        return f0;

    const int n = static_cast<int>(f0.size());
    // Offsets beyond the curve's length never reach a frame.
    const int half = std::min(windowSize / 2, n);
    std::vector<float> result(f0.size());
    std::vector<float> window;
    window.reserve(static_cast<size_t>(std::min(2 * half + 1, n)));

    for (int i = 0; i < n; ++i)
    {
        window.clear();
        const int from = std::max(i - half, 0);
        const int to = std::min(i + half, n - 1);
        for (int j = from; j <= to; ++j)
        {
            const float v = f0[static_cast<size_t>(j)];
            if (v > 0.0f)
                window.push_back(v);
        }
        result[static_cast<size_t>(i)] = window.empty() ? f0[static_cast<size_t>(i)] : medianOf(window);
    }
    return result;
}

std::vector<float> F0Smoother::smoothTransitions(const std::vector<float>& f0,
                                                 const std::vector<bool>& voicedMask, int windowSize)
{
    if (f0.empty())
        return {};
    if (voicedMask.size() != f0.size())
        return f0;

    const int n = static_cast<int>(f0.size());
    const int windowHalf = std::max(windowSize, 1) / 2;
    const float halfF = static_cast<float>(windowHalf);
    const float c = 1.0f / (halfF * halfF + 1.0f);
    // The kernel's width comes from the window; only offsets inside the curve are ever used.
    const int half = std::min(windowHalf, n - 1);

    std::vector<float> weights(static_cast<size_t>(2 * half + 1));
    for (int k = -half; k <= half; ++k)
        weights[static_cast<size_t>(k + half)] = std::exp(-0.5f * static_cast<float>(k * k) * c);

    std::vector<float> result(f0);
    for (int i = 0; i < n; ++i)
    {
        if (!(voicedMask[static_cast<size_t>(i)] && f0[static_cast<size_t>(i)] > 0.0f))
            continue;

        float weightedSum = 0.0f;
        float weightSum = 0.0f;
        for (int k = -half; k <= half; ++k)
        {
            const int j = i + k;
            if (j < 0 || j >= n)
                continue;
            const float v = f0[static_cast<size_t>(j)];
            if (!voicedMask[static_cast<size_t>(j)] || !(v > 0.0f))
                continue;
            const float w = weights[static_cast<size_t>(k + half)];
            weightedSum += v * w;
            weightSum += w;
        }
        if (weightSum > 0.0f)
            result[static_cast<size_t>(i)] = weightedSum / weightSum;
    }
    return result;
}

std::vector<float> F0Smoother::interpolateUnvoiced(const std::vector<float>& f0,
                                                   const std::vector<bool>& voicedMask, int maxGap)
{
    if (f0.empty())
        return {};
    if (voicedMask.size() != f0.size())
        return f0;

    const int n = static_cast<int>(f0.size());
    std::vector<float> result(f0);
    const auto anchor = [&](int frame) {
        return voicedMask[static_cast<size_t>(frame)] && f0[static_cast<size_t>(frame)] > 0.0f;
    };

    int i = 0;
    while (i < n)
    {
        if (voicedMask[static_cast<size_t>(i)])
        {
            ++i;
            continue;
        }
        const int gapStart = i;
        int gapEnd = gapStart;
        while (gapEnd < n && !voicedMask[static_cast<size_t>(gapEnd)])
            ++gapEnd;
        i = gapEnd;

        // Gaps touching either end of the curve have no anchor on one side and stay as they are.
        if (gapStart == 0 || gapEnd >= n)
            continue;
        const int length = gapEnd - gapStart;
        if (length > maxGap)
            continue;

        int left = gapStart - 1;
        while (left >= 0 && !anchor(left))
            --left;
        int right = gapEnd;
        while (right < n && !anchor(right))
            ++right;
        if (left < 0 || right >= n)
            continue;

        const float leftValue = f0[static_cast<size_t>(left)];
        const float rightValue = f0[static_cast<size_t>(right)];
        for (int k = 0; k < length; ++k)
            result[static_cast<size_t>(gapStart + k)] =
                leftValue + (rightValue - leftValue) * static_cast<float>(k) / static_cast<float>(length);
    }
    return result;
}

float F0Smoother::getMedian(const std::vector<float>& values, int start, int end)
{
    const int first = std::max(start, 0);
    const int last = std::min(end, static_cast<int>(values.size()) - 1);
    if (last < first)
        return 0.0f;

    std::vector<float> positive;
    positive.reserve(static_cast<size_t>(last - first + 1));
    for (int i = first; i <= last; ++i)
        if (values[static_cast<size_t>(i)] > 0.0f)
            positive.push_back(values[static_cast<size_t>(i)]);
    return positive.empty() ? 0.0f : medianOf(positive);
}

bool F0Smoother::isReasonableJump(float from, float to, float maxRatio)
{
    if (from <= 0.0f || to <= 0.0f)
        return true;
    const float ratio = to / from;
    if (ratio > maxRatio || std::isnan(ratio))
        return false;
    return ratio >= 1.0f / maxRatio;
}

/*
 * Moves detector values onto project frames and derives two independent masks, one from pitch and
 * one from loudness. mapToFrames finds each frame's fractional place in the detector curve and
 * interpolates there; voicedMask can then read such a curve, while vadMask looks at the samples
 * alone. No state is kept between calls.
 */
#include "analysis/PitchFrameMapping.h"

#include "analysis/FiniteSample.h"

#include <algorithm>
#include <cmath>

std::vector<float> PitchFrameMapping::mapToFrames(const std::vector<float>& raw, int numFrames, int sampleRate,
                                                  Position position)
{
    if (numFrames < 1 || raw.empty())
        return {};

    const auto count = static_cast<int64_t>(raw.size());
    const double rate = std::max(sampleRate, 1);
    const double reciprocal = 1.0 / rate;
    std::vector<float> f0(static_cast<size_t>(numFrames), 0.0f);
    for (int i = 0; i < numFrames; ++i)
    {
        // 51200 is 512 samples per frame times 100 values per second. Frame 10 at 44100 Hz gives x
        // = 11.61, so the blend lies 61 % of the way from value 11 to value 12. The two forms can
        // differ in the last bit, which changes k when x falls next to a whole number.
        const double x = position == Position::DivideByRate ? static_cast<double>(i) * 51200.0 / rate
                                                            : static_cast<double>(i) * 51200.0 * reciprocal;
        const auto k = static_cast<int64_t>(x);
        const double t = x - static_cast<double>(k);
        float value = 0.0f;
        if (k + 1 < count)
        {
            const float a = raw[static_cast<size_t>(k)];
            const float b = raw[static_cast<size_t>(k + 1)];
            if (a > 0.0f && b > 0.0f)
            {
                // Equal ratios give equal steps in semitones.
                const float logA = std::log(a);
                const float logB = std::log(b);
                // With a = 200, b = 400 and t = 0.5 this gives 282.8 Hz, not 300.
                value = static_cast<float>(
                    std::exp(static_cast<double>(logA) + (static_cast<double>(logB) - static_cast<double>(logA)) * t));
            }
            else if (a > 0.0f)
                value = a;
            else if (b > 0.0f)
                value = b;
        }
        else if (k < count)
            value = raw[static_cast<size_t>(k)];
        else
            value = std::max(raw.back(), 0.0f);
        f0[static_cast<size_t>(i)] = value;
    }
    return f0;
}

std::vector<bool> PitchFrameMapping::voicedMask(const std::vector<float>& f0)
{
    std::vector<bool> mask(f0.size());
    for (size_t i = 0; i < f0.size(); ++i)
        mask[i] = f0[i] > 0.0f;
    return mask;
}

std::vector<bool> PitchFrameMapping::vadMask(const float* samples, int64_t numSamples, int numFrames)
{
    constexpr int64_t hop = 512;
    std::vector<bool> mask(static_cast<size_t>(std::max(numFrames, 0)), false);
    if (samples == nullptr || numSamples <= 0)
        return mask;
    for (int i = 0; i < numFrames; ++i)
    {
        const int64_t begin = static_cast<int64_t>(i) * hop;
        if (begin >= numSamples)
            break;
        // A short last frame is averaged over its own length: with 1000 samples, frame 1 covers
        // 488 of them.
        const int64_t end = std::min(begin + hop, numSamples);
        double sum = 0.0;
        for (int64_t j = begin; j < end; ++j)
        {
            const double sample = FiniteSample::of(samples[j]);
            sum += sample * sample;
        }
        mask[static_cast<size_t>(i)] = std::sqrt(sum / static_cast<double>(end - begin)) > vadRmsThreshold;
    }
    return mask;
}

/*
 * Converts a take to 16 kHz by linear interpolation, whole or as a range of output samples, and
 * builds the shared analysis window. The whole-take overload asks for the range from 0 to
 * lengthAt16k, so both run through the same code. No state is kept between calls.
 */
#include "analysis/PitchDetectorInput.h"

#include "analysis/FiniteSample.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>

std::vector<float> PitchDetectorInput::resampleTo16k(const float* samples, int numSamples, int sampleRate)
{
    return resampleTo16k(samples, numSamples, sampleRate, 0, lengthAt16k(numSamples, sampleRate));
}

int PitchDetectorInput::lengthAt16k(int numSamples, int sampleRate)
{
    if (sampleRate == 16000)
        return std::max(numSamples, 0);
    // The cast drops a fractional last sample: 100 samples at 48 kHz come to 33.3, so 33.
    return std::max(static_cast<int>(16000.0 / sampleRate * numSamples), 0);
}

std::vector<float> PitchDetectorInput::resampleTo16k(const float* samples, int numSamples, int sampleRate, int first,
                                                     int end)
{
    first = std::max(first, 0);
    end = std::min(end, lengthAt16k(numSamples, sampleRate));
    std::vector<float> out(static_cast<size_t>(std::max(end - first, 0)));
    if (out.empty())
        return out;

    if (sampleRate == 16000)
    {
        std::transform(samples + first, samples + end, out.begin(), FiniteSample::of);
        return out;
    }

    const double ratio = 16000.0 / sampleRate;
    const double step = 1.0 / ratio;
    for (int i = first; i < end; ++i)
    {
        // Taken from the absolute index i, not from the start of the piece, so that pieces join
        // without a seam. At 24 kHz, i = 3 gives p = 4.5, halfway between samples 4 and 5.
        const double p = i * step;
        const int index = static_cast<int>(p);
        auto& value = out[static_cast<size_t>(i - first)];
        // The last input sample has no right neighbour and is used alone.
        if (index + 1 < numSamples)
        {
            const double left = FiniteSample::of(samples[index]);
            const double right = FiniteSample::of(samples[index + 1]);
            value = static_cast<float>(left + (right - left) * (p - index));
        }
        else if (index < numSamples)
            value = FiniteSample::of(samples[index]);
    }
    return out;
}

std::vector<float> PitchDetectorInput::hannWindow1024()
{
    constexpr int size = 1024;
    std::vector<float> window(size);
    for (int n = 0; n < size; ++n)
        window[static_cast<size_t>(n)] = 0.5f - 0.5f * std::cos(2.0f * juce::MathConstants<float>::pi * static_cast<float>(n) / 1023.0f);
    return window;
}

#include "analysis/PitchDetectorInput.h"

#include "analysis/FiniteSample.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>

std::vector<float> PitchDetectorInput::resampleTo16k(const float* samples, int numSamples, int sampleRate)
{
    if (sampleRate == 16000)
    {
        std::vector<float> copy(static_cast<size_t>(std::max(numSamples, 0)));
        std::transform(samples, samples + copy.size(), copy.begin(), FiniteSample::of);
        return copy;
    }

    const double ratio = 16000.0 / sampleRate;
    const int outCount = static_cast<int>(ratio * numSamples);
    std::vector<float> out(static_cast<size_t>(std::max(outCount, 0)));
    const double step = 1.0 / ratio;
    for (int i = 0; i < outCount; ++i)
    {
        const double p = i * step;
        const int index = static_cast<int>(p);
        if (index + 1 < numSamples)
        {
            const double left = FiniteSample::of(samples[index]);
            const double right = FiniteSample::of(samples[index + 1]);
            out[static_cast<size_t>(i)] = static_cast<float>(left + (right - left) * (p - index));
        }
        else if (index < numSamples)
            out[static_cast<size_t>(i)] = FiniteSample::of(samples[index]);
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

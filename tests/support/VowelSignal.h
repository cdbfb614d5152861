#pragma once

// A sung vowel for tests that measure pitch and formants (220 Hz with a slow vibrato, harmonics
// up to 5 kHz under formants at 700, 1,800 and 2,600 Hz), and the host parameters they set on it.

#include <juce_core/juce_core.h>

#include <cmath>
#include <utility>

inline float vowelAt(juce::int64 sample, double rate)
{
    const double t = static_cast<double>(sample) / rate;
    const double phase = 2.0 * juce::MathConstants<double>::pi * (220.0 * t + 2.0 * std::sin(2.0 * t));
    double sum = 0.0;
    for (int k = 1; k * 220 < 5000; ++k)
    {
        double gain = 0.0;
        for (const auto& [hz, width] : { std::pair { 700.0, 130.0 }, std::pair { 1800.0, 180.0 }, std::pair { 2600.0, 250.0 } })
            gain += 1.0 / (1.0 + std::pow((k * 220.0 - hz) / width, 2.0));
        sum += (0.05 + gain) / k * std::sin(k * phase);
    }
    return static_cast<float>(0.15 * sum);
}

// Pitch Offset and Formant Shift as those tests set them in turn: the pitch stays 2 semitones up,
// the formants move by 3 semitones from the first step to the second.
struct VoiceParameterStep
{
    float pitchOffset, formantShift;
};
inline constexpr VoiceParameterStep voiceParameterSteps[] = { { 2.0f, 1.0f }, { 2.0f, 4.0f } };

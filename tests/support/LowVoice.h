#pragma once

// A low voice for pitch tests: glottal pulses through narrow formants, whose sixth harmonic meets
// the first formant while it holds 85 Hz, where pitch detectors tend to read that harmonic.

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace low_voice
{
constexpr int kRate = 44100;

// Two-pole resonance at each sample's frequency and bandwidth, scaled to unit gain at its peak.
inline std::vector<double> resonate(const std::vector<double>& x, const std::vector<double>& hz, const std::vector<double>& bw)
{
    const double pi = juce::MathConstants<double>::pi;
    std::vector<double> y(x.size());
    double y1 = 0.0, y2 = 0.0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        const double r = std::exp(-pi * bw[i] / kRate);
        const double theta = 2.0 * pi * hz[i] / kRate;
        const double gain = (1.0 - r) * std::sqrt(1.0 - 2.0 * r * std::cos(2.0 * theta) + r * r);
        const double y0 = gain * x[i] + 2.0 * r * std::cos(theta) * y1 - r * r * y2;
        y[i] = y0;
        y2 = y1;
        y1 = y0;
    }
    return y;
}

// A voice at 80 Hz that rises to 85 Hz for the held time in the middle (20 ms ramps), from
// glottal pulses (an open phase of 0.6 period) through formants at 510, 1100 and 2500 Hz. At 85 Hz
// the sixth harmonic falls on the 25 Hz wide first formant.
inline std::vector<float> lowVoice(double seconds, double heldSeconds)
{
    const double pi = juce::MathConstants<double>::pi;
    const auto n = static_cast<size_t>(kRate * seconds);
    const size_t ramp = kRate * 20 / 1000;
    const auto held = static_cast<size_t>(kRate * heldSeconds);
    const size_t start = n / 2 - held / 2;
    const size_t end = start + held;
    std::vector<double> source(n);
    double phase = 0.0, previous = 0.0;
    for (size_t i = 0; i < n; ++i)
    {
        double w = i >= start && i < end ? 1.0 : 0.0;
        if (i + ramp >= start && i < start)
            w = 0.5 - 0.5 * std::cos(pi * static_cast<double>(i + ramp - start) / ramp);
        if (i >= end && i < end + ramp)
            w = 0.5 - 0.5 * std::cos(pi * static_cast<double>(end + ramp - 1 - i) / ramp);
        phase = std::fmod(phase + 80.0 * std::pow(85.0 / 80.0, w) / kRate, 1.0);
        const double open = 0.6, rise = open * 2.0 / 3.0;
        const double g = phase < rise   ? 0.5 - 0.5 * std::cos(pi * phase / rise)
                         : phase < open ? std::cos(0.5 * pi * (phase - rise) / (open - rise))
                                        : 0.0;
        source[i] = g - previous;
        previous = g;
    }
    auto y = resonate(source, std::vector<double>(n, 510.0), std::vector<double>(n, 25.0));
    y = resonate(y, std::vector<double>(n, 1100.0), std::vector<double>(n, 90.0));
    y = resonate(y, std::vector<double>(n, 2500.0), std::vector<double>(n, 120.0));
    double peak = 0.0;
    for (double v : y)
        peak = std::max(peak, std::abs(v));
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(0.2 * y[i] / peak);
    return out;
}
} // namespace low_voice

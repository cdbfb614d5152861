// The analysed pitch curve of a low voice through the default FCPE model: a voice whose first
// formant is narrow and meets one of its harmonics reads that harmonic for a few frames, and the
// curve must not climb towards it.
#include "analysis/AnalysisTestSupport.h"
#include "analysis/AudioAnalyzer.h"
#include "analysis/FCPEPitchDetector.h"
#include "model/Project.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{
constexpr int kRate = 44100;

// Two-pole resonance at each sample's frequency and bandwidth, scaled to unit gain at its peak.
std::vector<double> resonate(const std::vector<double>& x, const std::vector<double>& hz, const std::vector<double>& bw)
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

// One second of a voice at 80 Hz that rises to 85 Hz for 60 ms in the middle (20 ms ramps), from
// glottal pulses (an open phase of 0.6 period) through formants at 510, 1100 and 2500 Hz. At 85 Hz
// the sixth harmonic falls on the 25 Hz wide first formant.
std::vector<float> lowVoice()
{
    const double pi = juce::MathConstants<double>::pi;
    const size_t n = kRate;
    const size_t ramp = kRate * 20 / 1000;
    const size_t start = n / 2 - kRate * 30 / 1000;
    const size_t end = start + kRate * 60 / 1000;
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
} // namespace

TEST(LowVoicePitchCurve, AFewFramesOnTheSixthHarmonicLeaveNoPeakInTheCurve)
{
    analysis_test::redirectLogOnce();
    const juce::File models(VOCALITH_MODELS_DIR);
    FCPEPitchDetector fcpe;
    ASSERT_TRUE(fcpe.loadModel(models.getChildFile("fcpe.onnx"), models.getChildFile("mel_filterbank.bin"),
                               models.getChildFile("cent_table.bin"), GPUProvider::CPU, 0));

    const auto samples = lowVoice();
    Project project;
    analysis_test::setTake(project, samples, kRate);
    const auto& audio = project.audioData;
    AudioAnalyzer analyzer;
    analyzer.fcpeDetector = &fcpe;
    analyzer.pitchDetectorType = PitchDetectorType::FCPE;
    bool done = false;
    analyzer.analyze(project, {}, [&done] { done = true; });
    ASSERT_TRUE(done);

    // The detector's own frames show the harmonic, or the take no longer shows what this is about.
    const auto raw = fcpe.extractF0(samples.data(), static_cast<int>(samples.size()), kRate, 0.05f);
    ASSERT_GT(*std::max_element(raw.begin(), raw.end()), 85.0f * 5.0f);

    float highest = 0.0f;
    for (size_t i = 0; i < audio.f0.size(); ++i)
        if (audio.voicedMask[i])
            highest = std::max(highest, audio.f0[i]);
    EXPECT_LT(1200.0f * std::log2(highest / 85.0f), 100.0f) << "the curve reaches " << highest << " Hz";
}

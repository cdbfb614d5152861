// Speed of the analysis front ends: the vocoder mel spectrogram and the two pitch detectors'
// mel front ends (run through small fixture models whose own cost is negligible), and the check
// of the detected pitch against the take.
#include "analysis/FCPEPitchDetector.h"
#include "analysis/HarmonicLockCheck.h"
#include "analysis/MelSpectrogram.h"
#include "analysis/RMVPEPitchDetector.h"

#include <benchmark/benchmark.h>
#include <juce_core/juce_core.h>

#include <cmath>
#include <map>
#include <random>

namespace
{
// A sung-like tone: eight harmonics over a slow vibrato, with a little noise.
const std::vector<float>& voiceLike(int seconds, int rate)
{
    static std::map<std::pair<int, int>, std::vector<float>> cache;
    auto& x = cache[{ seconds, rate }];
    if (x.empty())
    {
        x.resize(static_cast<size_t>(seconds) * static_cast<size_t>(rate));
        std::mt19937 rng(1);
        std::normal_distribution<float> noise(0.0f, 0.01f);
        double phase = 0.0;
        for (size_t i = 0; i < x.size(); ++i)
        {
            const double t = static_cast<double>(i) / rate;
            phase += 2.0 * juce::MathConstants<double>::pi * 220.0 * std::exp2(std::sin(2.0 * juce::MathConstants<double>::pi * 0.3 * t) / 12.0) / rate;
            double v = 0.0;
            for (int h = 1; h <= 8; ++h)
                v += std::sin(h * phase) / h;
            x[i] = 0.2f * static_cast<float>(v) + noise(rng);
        }
    }
    return x;
}

juce::File fixture(const char* name)
{
    return juce::File(VOCALITH_FIXTURES_DIR).getChildFile("pitch").getChildFile(name);
}

void setRealtimeCounter(benchmark::State& state, int seconds)
{
    state.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_MelSpectrogram(benchmark::State& state)
{
    const int seconds = static_cast<int>(state.range(0));
    const auto& x = voiceLike(seconds, 44100);
    for (auto _ : state)
    {
        MelSpectrogram mel(44100, 2048, 512, 128, 40.0f, 16000.0f);
        auto frames = mel.compute(x.data(), static_cast<int>(x.size()));
        benchmark::DoNotOptimize(frames.data());
    }
    setRealtimeCounter(state, seconds);
}

void BM_RMVPEMelFrontEnd(benchmark::State& state)
{
    const int seconds = static_cast<int>(state.range(0));
    const auto& x = voiceLike(seconds, 16000);
    RMVPEPitchDetector detector;
    if (!detector.loadModel(fixture("rmvpe_mel_bands_first.onnx"), GPUProvider::CPU, 0))
    {
        state.SkipWithError("fixture model missing: build vocalith_fixtures");
        return;
    }
    for (auto _ : state)
    {
        auto f0 = detector.extractF0(x.data(), static_cast<int>(x.size()), 16000, 0.03f);
        benchmark::DoNotOptimize(f0.data());
    }
    setRealtimeCounter(state, seconds);
}

void BM_FCPEMelFrontEnd(benchmark::State& state)
{
    const int seconds = static_cast<int>(state.range(0));
    const auto& x = voiceLike(seconds, 16000);
    FCPEPitchDetector detector;
    if (!detector.loadModel(fixture("fcpe_argmax.onnx"), {}, {}, GPUProvider::CPU, 0))
    {
        state.SkipWithError("fixture model missing: build vocalith_fixtures");
        return;
    }
    for (auto _ : state)
    {
        auto f0 = detector.extractF0(x.data(), static_cast<int>(x.size()), 16000, 0.05f);
        benchmark::DoNotOptimize(f0.data());
    }
    setRealtimeCounter(state, seconds);
}

// The tone read in notes of 0.9 s with short rests: read right (arg 1), the check stops comparing
// a note once it cannot qualify; read on its third harmonic (arg 3), every frame is compared.
void BM_HarmonicLockCheck(benchmark::State& state)
{
    const int seconds = static_cast<int>(state.range(0));
    const auto& x = voiceLike(seconds, 44100);
    std::vector<float> f0(x.size() / 512 + 1, 0.0f);
    for (size_t j = 0; j < f0.size(); ++j)
        if (j % 82 < 78)
            f0[j] = 220.0f * static_cast<float>(state.range(1));
    for (auto _ : state)
    {
        auto checked = HarmonicLockCheck::correct(f0, x.data(), static_cast<int64_t>(x.size()), 44100);
        benchmark::DoNotOptimize(checked.data());
    }
    setRealtimeCounter(state, seconds);
}
} // namespace

BENCHMARK(BM_MelSpectrogram)->Arg(180)->Arg(600)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RMVPEMelFrontEnd)->Arg(180)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FCPEMelFrontEnd)->Arg(180)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HarmonicLockCheck)->Args({ 60, 1 })->Args({ 60, 3 })->Unit(benchmark::kMillisecond)->UseRealTime();

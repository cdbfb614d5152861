// Speed of the default pitch models the build generates into Resources/models: through the
// detectors as the engine runs them, and the models alone in a session held to one thread. The
// "rtf" counter is seconds of work per second of audio (0.02 = fifty times faster than real time).
// For the detectors on one core too: taskset -c 0 vocalith_benchmarks --benchmark_filter=DefaultPitch
#include "analysis/FCPEPitchDetector.h"
#include "analysis/RMVPEPitchDetector.h"
#include "services/PlatformPaths.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>
#include <juce_core/juce_core.h>
#include <onnxruntime_cxx_api.h>

#include <cmath>
#include <map>
#include <random>

#if defined(__GLIBC__)
 #include <malloc.h>
#endif

namespace
{
using bench::oneThreadSession;
using bench::setRealtimeFactor;

// A sung-like tone: harmonics over a vibrato, with syllable-like gaps and a little noise.
const std::vector<float>& voiceLike(int seconds, int rate)
{
    static std::map<std::pair<int, int>, std::vector<float>> cache;
    auto& x = cache[{ seconds, rate }];
    if (x.empty())
    {
        x.resize(static_cast<size_t>(seconds) * static_cast<size_t>(rate));
        std::mt19937 rng(7);
        std::normal_distribution<float> noise(0.0f, 0.005f);
        const double twoPi = 2.0 * juce::MathConstants<double>::pi;
        double phase = 0.0;
        for (size_t i = 0; i < x.size(); ++i)
        {
            const double t = static_cast<double>(i) / rate;
            phase += twoPi * 180.0 * std::exp2((3.0 * std::sin(twoPi * 0.2 * t) + 0.5 * std::sin(twoPi * 5.5 * t)) / 12.0) / rate;
            const double gate = std::fmod(t, 0.8) < 0.6 ? 1.0 : 0.0;
            double v = 0.0;
            for (int h = 1; h <= 10; ++h)
                v += std::sin(h * phase) / h;
            x[i] = static_cast<float>(0.2 * gate * v) + noise(rng);
        }
    }
    return x;
}

juce::File defaultModel(const char* name)
{
    return PlatformPaths::getModelFile(name);
}

void BM_DefaultPitchRMVPEDetector(benchmark::State& state)
{
    const int seconds = static_cast<int>(state.range(0));
    const auto& x = voiceLike(seconds, 44100);
    RMVPEPitchDetector detector;
    if (!detector.loadModel(defaultModel("rmvpe.onnx"), GPUProvider::CPU, 0))
    {
        state.SkipWithError("rmvpe.onnx missing: build vocalith_models");
        return;
    }
    for (auto _ : state)
    {
        auto f0 = detector.extractF0(x.data(), static_cast<int>(x.size()), 44100, 0.03f);
        benchmark::DoNotOptimize(f0.data());
    }
    setRealtimeFactor(state, seconds);
}

void BM_DefaultPitchFCPEDetector(benchmark::State& state)
{
    const int seconds = static_cast<int>(state.range(0));
    const auto& x = voiceLike(seconds, 44100);
    FCPEPitchDetector detector;
    if (!detector.loadModel(defaultModel("fcpe.onnx"), defaultModel("mel_filterbank.bin"), defaultModel("cent_table.bin"),
                            GPUProvider::CPU, 0))
    {
        state.SkipWithError("fcpe.onnx missing: build vocalith_models");
        return;
    }
    for (auto _ : state)
    {
        auto f0 = detector.extractF0(x.data(), static_cast<int>(x.size()), 44100, 0.05f);
        benchmark::DoNotOptimize(f0.data());
    }
    setRealtimeFactor(state, seconds);
}

// A take analysed once more by the same detector (the user's "analyse again") must cost what
// its first analysis did: each iteration loads a fresh detector and times run 1 or run 2. With
// "trimmed", the allocator hands its free memory back before the timed run, as the program does
// after every open, so what the runs freed is faulted in afresh.
void BM_DefaultPitchFCPEAnalysisRun(benchmark::State& state)
{
    const int seconds = static_cast<int>(state.range(0));
    const int timedRun = static_cast<int>(state.range(1));
    [[maybe_unused]] const bool trimmed = state.range(2) != 0;
    const auto& x = voiceLike(seconds, 44100);
    for (auto _ : state)
    {
        state.PauseTiming();
        FCPEPitchDetector detector;
        if (!detector.loadModel(defaultModel("fcpe.onnx"), defaultModel("mel_filterbank.bin"),
                                defaultModel("cent_table.bin"), GPUProvider::CPU, 0))
        {
            state.SkipWithError("fcpe.onnx missing: build vocalith_models");
            return;
        }
        for (int run = 1; run < timedRun; ++run)
            benchmark::DoNotOptimize(detector.extractF0(x.data(), static_cast<int>(x.size()), 44100, 0.05f).data());
       #if defined(__GLIBC__)
        if (trimmed)
            malloc_trim(0);
       #endif
        state.ResumeTiming();
        auto f0 = detector.extractF0(x.data(), static_cast<int>(x.size()), 44100, 0.05f);
        benchmark::DoNotOptimize(f0.data());
    }
    setRealtimeFactor(state, seconds);
}

void BM_DefaultPitchRMVPEModelOneThread(benchmark::State& state)
{
    const int seconds = static_cast<int>(state.range(0));
    auto x = voiceLike(seconds, 16000);
    const auto model = defaultModel("rmvpe.onnx");
    if (!model.existsAsFile())
    {
        state.SkipWithError("rmvpe.onnx missing: build vocalith_models");
        return;
    }
    auto session = oneThreadSession(model);
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const int64_t waveShape[2] = { 1, static_cast<int64_t>(x.size()) };
    const int64_t thresholdShape[1] = { 1 };
    float threshold = 0.03f;
    std::vector<Ort::Value> inputs;
    inputs.push_back(Ort::Value::CreateTensor<float>(memory, x.data(), x.size(), waveShape, 2));
    inputs.push_back(Ort::Value::CreateTensor<float>(memory, &threshold, 1, thresholdShape, 1));
    const char* inputNames[] = { "waveform", "threshold" };
    const char* outputNames[] = { "salience" };
    for (auto _ : state)
    {
        auto out = session->Run(Ort::RunOptions {}, inputNames, inputs.data(), 2, outputNames, 1);
        benchmark::DoNotOptimize(out.front().GetTensorData<float>());
    }
    setRealtimeFactor(state, seconds);
}

void BM_DefaultPitchFCPEModelOneThread(benchmark::State& state)
{
    const int seconds = static_cast<int>(state.range(0));
    const auto model = defaultModel("fcpe.onnx");
    if (!model.existsAsFile())
    {
        state.SkipWithError("fcpe.onnx missing: build vocalith_models");
        return;
    }
    // The graph does the same work for any values; a plausible log-mel keeps the exponentials finite.
    const int64_t frames = static_cast<int64_t>(seconds) * 100;
    std::vector<float> mel(static_cast<size_t>(frames) * 128);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> level(-8.0f, 2.0f);
    for (auto& v : mel)
        v = level(rng);

    auto session = oneThreadSession(model);
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const int64_t shape[3] = { 1, frames, 128 };
    auto input = Ort::Value::CreateTensor<float>(memory, mel.data(), mel.size(), shape, 3);
    const char* inputNames[] = { "mel" };
    const char* outputNames[] = { "salience" };
    for (auto _ : state)
    {
        auto out = session->Run(Ort::RunOptions {}, inputNames, &input, 1, outputNames, 1);
        benchmark::DoNotOptimize(out.front().GetTensorData<float>());
    }
    setRealtimeFactor(state, seconds);
}
} // namespace

BENCHMARK(BM_DefaultPitchRMVPEDetector)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DefaultPitchFCPEDetector)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DefaultPitchFCPEAnalysisRun)
    ->ArgNames({ "seconds", "run", "trimmed" })
    ->Args({ 60, 1, 0 })
    ->Args({ 60, 2, 0 })
    ->Args({ 60, 2, 1 })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DefaultPitchRMVPEModelOneThread)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DefaultPitchFCPEModelOneThread)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

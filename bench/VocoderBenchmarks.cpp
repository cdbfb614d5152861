// Vocoder::infer on 10 s, 1 min and 5 min of frames with the sine fixture model. Besides the total,
// the same chunk runs are timed on a bare runtime session over ready-made tensors, so the
// difference is the vocoder's own work around the model: tensor preparation, chunk copies,
// crossfades and clamping. Counters:
//   model_ms          the bare model runs of one render
//   overhead_ms       total minus model_ms
//   overhead_of_audio overhead as a fraction of the audio's duration

#include "engine/Vocoder.h"
#include "BenchSupport.h"

#include <benchmark/benchmark.h>
#include <juce_core/juce_core.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

namespace
{
constexpr int hop = 512;
constexpr double sampleRate = 44100.0;

juce::File sineModel()
{
    return juce::File(VOCALITH_FIXTURES_DIR).getChildFile("vocoder/vocoder_sine.onnx");
}

struct Take
{
    std::vector<std::vector<float>> mel;
    std::vector<float> f0;
};

Take makeTake(double seconds)
{
    const auto frames = static_cast<std::size_t>(std::ceil(seconds * sampleRate / hop));
    Take take;
    take.mel.assign(frames, std::vector<float>(128));
    take.f0.resize(frames);
    for (std::size_t t = 0; t < frames; ++t)
    {
        for (std::size_t b = 0; b < 128; ++b)
            take.mel[t][b] = -4.0f + std::sin(0.01f * static_cast<float>(t * 7 + b));
        take.f0[t] = t % 50 < 8 ? 0.0f : 180.0f + 60.0f * std::sin(0.002f * static_cast<float>(t));
    }
    return take;
}

// The chunk runs of one render on a session built like the vocoder's CPU session, inputs prepared
// beforehand; only the runs are timed.
class BareModel
{
public:
    BareModel()
        : env(ORT_LOGGING_LEVEL_WARNING, "VocoderBenchmark"),
          memory(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault))
    {
        Ort::SessionOptions options;
        options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
        options.EnableMemPattern();
        options.EnableCpuMemArena();
        options.SetIntraOpNumThreads(std::max(2, static_cast<int>(std::thread::hardware_concurrency() / 2)));
        session = std::make_unique<Ort::Session>(env, sineModel().getFullPathName().toRawUTF8(), options);
    }

    double runChunksMs(std::size_t frames)
    {
        double total = 0.0;
        const std::size_t chunks = frames <= 512 ? 1 : (frames + 495) / 496;
        for (std::size_t i = 0; i < chunks; ++i)
        {
            const auto s = i * 496;
            const auto t = static_cast<std::int64_t>(std::min(frames, s + 512) - s);
            std::vector<float> mel(static_cast<std::size_t>(128 * t), -4.0f);
            std::vector<float> f0(static_cast<std::size_t>(t), 200.0f);
            const std::int64_t melShape[] = { 1, 128, t };
            const std::int64_t f0Shape[] = { 1, t };
            Ort::Value inputs[] = { Ort::Value::CreateTensor<float>(memory, mel.data(), mel.size(), melShape, 3),
                                    Ort::Value::CreateTensor<float>(memory, f0.data(), f0.size(), f0Shape, 2) };
            const char* inputNames[] = { "mel", "f0" };
            const char* outputNames[] = { "audio" };
            const auto start = std::chrono::steady_clock::now();
            auto out = session->Run(Ort::RunOptions {}, inputNames, inputs, 2, outputNames, 1);
            total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            benchmark::DoNotOptimize(out);
        }
        return total;
    }

private:
    Ort::Env env;
    Ort::MemoryInfo memory;
    std::unique_ptr<Ort::Session> session;
};

void BM_VocoderInfer(benchmark::State& state)
{
    const double seconds = static_cast<double>(state.range(0));
    const auto take = makeTake(seconds);
    Vocoder vocoder;
    if (! vocoder.loadModel(sineModel()))
    {
        state.SkipWithError("fixture model missing: build the vocalith_fixtures target");
        return;
    }
    BareModel bare;

    double totalMs = 0.0;
    double modelMs = 0.0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        auto out = vocoder.infer(take.mel, take.f0);
        const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(out.data());
        state.SetIterationTime(elapsed / 1000.0);
        totalMs += elapsed;
        modelMs += bare.runChunksMs(take.f0.size());
    }
    const auto n = static_cast<double>(state.iterations());
    const double overheadMs = std::max(0.0, totalMs - modelMs) / n;
    state.counters["audio_s"] = seconds;
    state.counters["model_ms"] = modelMs / n;
    state.counters["overhead_ms"] = overheadMs;
    state.counters["overhead_of_audio"] = overheadMs / (seconds * 1000.0);
}
} // namespace

BENCHMARK(BM_VocoderInfer)->Arg(10)->Arg(60)->Arg(300)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Speed of the default vocoder model (the signal-processing one the build puts into
// Resources/models) on a sung-like take of 10 s and 1 min:
//   BM_DefaultVocoderOneThread  the chunk runs of one render on a session with one thread
//                               (intra-op and inter-op), inputs prepared beforehand
//   BM_DefaultVocoderInfer      Vocoder::infer as the program calls it (its CPU thread count)
//   BM_DefaultVocoderEndMidRender  the vocoder's destruction (what a quit waits for) once a
//                               queued render has started its second chunk; counter chunks: the
//                               chunks that render started in all
// Counter x_real_time: render time over the take's duration.

#include "analysis/MelSpectrogram.h"
#include "engine/Vocoder.h"
#include "services/PlatformPaths.h"
#include "BenchSupport.h"

#include <benchmark/benchmark.h>
#include <juce_core/juce_core.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace
{
// Times the default vocoder on synthetic singing. makeTake builds a waveform, derives mel frames
// from it and pairs them with the pitch known from the synthesis. OneThreadModel cuts that take
// into chunks and runs the ONNX session directly, while the other two benchmarks go through
// Vocoder, one by a blocking infer and one by destroying the object during a queued render. Models
// are loaded and takes prepared outside the measured spans.
constexpr int hop = 512;
constexpr double sampleRate = 44100.0;
constexpr std::size_t maxChunk = 512;
// A full chunk holds 512 frames but the next one starts 496 after it, so the two share 16 frames.
constexpr std::size_t chunkStride = 496;

// mel is indexed by frame, then band; f0 holds one value in Hz per frame, 0 in a pause. Both have
// the same length, which prepare relies on.
struct Take
{
    std::vector<std::vector<float>> mel;
    std::vector<float> f0;
};

// Harmonics with a falling tilt over a slow vibrato, a pause every two seconds; mel from the
// program's own analysis.
Take makeTake(double seconds)
{
    const auto samples = static_cast<std::size_t>(seconds * sampleRate);
    std::vector<float> audio(samples);
    std::vector<float> hzAt(samples);
    double phase = 0.0;
    for (std::size_t n = 0; n < samples; ++n)
    {
        const double t = static_cast<double>(n) / sampleRate;
        const bool pause = std::fmod(t, 2.0) > 1.8;
        // The pitch climbs 3 semitones per two-second phrase and swings 0.3 semitones either way
        // at 5 Hz. At t = 4 s the exponent is (3 * 2 + 0) / 12 = 0.5, so hz is about 277.
        const double hz = 196.0 * std::exp2((3.0 * std::floor(t / 2.0) + 0.3 * std::sin(2.0 * juce::MathConstants<double>::pi * 5.0 * t)) / 12.0);
        // Summing the phase keeps the wave continuous while hz changes; sin(2 * pi * hz * t) would
        // jump with the pitch.
        phase += 2.0 * juce::MathConstants<double>::pi * hz / sampleRate;
        double v = 0.0;
        // Stopping at 8 kHz bounds the work per sample: at 196 Hz there are 40 harmonics, as 40 *
        // 196 = 7840 and 41 * 196 = 8036.
        for (int h = 1; h * hz < 8000.0; ++h)
            v += std::sin(h * phase) / h;
        audio[n] = pause ? 0.0f : 0.2f * static_cast<float>(v);
        hzAt[n] = pause ? 0.0f : static_cast<float>(hz);
    }
    Take take;
    MelSpectrogram mel(44100, 2048, hop, 128, 40.0f, 16000.0f);
    take.mel = mel.compute(audio.data(), static_cast<int>(audio.size()));
    take.f0.resize(take.mel.size());
    // Frame t takes the pitch at sample t * 512. The clamp covers a frame that starts past the
    // end: with 441,000 samples, frame 862 would ask for 441,344 and gets the last sample,
    // 440,999.
    for (std::size_t t = 0; t < take.f0.size(); ++t)
        take.f0[t] = hzAt[std::min(t * hop, samples - 1)];
    return take;
}

juce::File modelFile()
{
    return PlatformPaths::getVocoderModelFile();
}

// Holds its own session instead of a Vocoder so that both thread counts can be fixed at one. Call
// prepare before run, which otherwise loops over nothing.
class OneThreadModel
{
public:
    OneThreadModel()
        : env(ORT_LOGGING_LEVEL_WARNING, "DefaultVocoderBenchmark"),
          memory(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault))
    {
        Ort::SessionOptions options;
        options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
        options.EnableMemPattern();
        options.EnableCpuMemArena();
        options.SetIntraOpNumThreads(1);
        options.SetInterOpNumThreads(1);
        session = std::make_unique<Ort::Session>(env, modelFile().getFullPathName().toRawUTF8(), options);
    }

    // The chunk inputs of one render, band-major as the vocoder lays them out.
    void prepare(const Take& take)
    {
        chunks.clear();
        const auto frames = take.f0.size();
        for (std::size_t s = 0; s < frames; s += chunkStride)
        {
            const auto e = std::min(frames, s + maxChunk);
            Chunk c;
            c.frames = static_cast<std::int64_t>(e - s);
            c.mel.resize(128 * (e - s));
            // Turns frame-major data into band-major: band 2 of the tenth frame after the start of
            // a 512-frame chunk lands at 2 * 512 + 10 = 1034.
            for (std::size_t b = 0; b < 128; ++b)
                for (std::size_t t = s; t < e; ++t)
                    c.mel[b * (e - s) + (t - s)] = std::clamp(take.mel[t][b], -15.0f, 5.0f);
            c.f0.assign(take.f0.begin() + static_cast<long>(s), take.f0.begin() + static_cast<long>(e));
            chunks.push_back(std::move(c));
            // A take that fits one chunk ends here. With 500 frames the loop would otherwise go on
            // to s = 496 and add a 4-frame chunk that repeats the first one's tail.
            if (frames <= maxChunk)
                break;
        }
    }

    void run()
    {
        for (auto& c : chunks)
        {
            const std::int64_t melShape[] = { 1, 128, c.frames };
            const std::int64_t f0Shape[] = { 1, c.frames };
            // The tensors refer to the chunk's vectors without copying them, so those must stay
            // alive and unresized until Run returns.
            Ort::Value inputs[] = { Ort::Value::CreateTensor<float>(memory, c.mel.data(), c.mel.size(), melShape, 3),
                                    Ort::Value::CreateTensor<float>(memory, c.f0.data(), c.f0.size(), f0Shape, 2) };
            const char* inputNames[] = { "mel", "f0" };
            const char* outputNames[] = { "waveform" };
            auto out = session->Run(Ort::RunOptions {}, inputNames, inputs, 2, outputNames, 1);
            benchmark::DoNotOptimize(out);
        }
    }

private:
    struct Chunk
    {
        std::int64_t frames = 0;
        std::vector<float> mel;
        std::vector<float> f0;
    };

    // Must outlive the session. Members are destroyed in reverse order of declaration, so env has
    // to stay above session.
    Ort::Env env;
    Ort::MemoryInfo memory;
    std::unique_ptr<Ort::Session> session;
    std::vector<Chunk> chunks;
};

void BM_DefaultVocoderOneThread(benchmark::State& state)
{
    // Checked first because the Ort::Session constructor throws if the file cannot be opened,
    // where this only skips the benchmark.
    if (! modelFile().existsAsFile())
    {
        state.SkipWithError("default vocoder model missing: build the vocalith_models target");
        return;
    }
    const double seconds = static_cast<double>(state.range(0));
    OneThreadModel model;
    model.prepare(makeTake(seconds));
    double total = 0.0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        model.run();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["audio_s"] = seconds;
    // Mean seconds per pass over the take's length: 5 s for 2 passes over a 10 s take gives 0.25.
    state.counters["x_real_time"] = total / static_cast<double>(state.iterations()) / seconds;
}

void BM_DefaultVocoderInfer(benchmark::State& state)
{
    const double seconds = static_cast<double>(state.range(0));
    Vocoder vocoder;
    if (! vocoder.loadModel(modelFile()))
    {
        state.SkipWithError("default vocoder model missing: build the vocalith_models target");
        return;
    }
    const auto take = makeTake(seconds);
    double total = 0.0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        auto out = vocoder.infer(take.mel, take.f0);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["audio_s"] = seconds;
    state.counters["x_real_time"] = total / static_cast<double>(state.iterations()) / seconds;
}

void BM_DefaultVocoderEndMidRender(benchmark::State& state)
{
    const auto take = makeTake(static_cast<double>(state.range(0)));
    double chunks = 0.0;
    for (auto _ : state)
    {
        auto vocoder = std::make_unique<Vocoder>();
        if (! vocoder->loadModel(modelFile()))
        {
            state.SkipWithError("default vocoder model missing: build the vocalith_models target");
            return;
        }
        std::mutex mutex;
        std::condition_variable condition;
        std::size_t started = 0;
        // Set before the render is queued, so that the first chunk is counted too. The index is
        // taken as zero-based: chunk 1 makes started 2. The hook refers to locals of this pass, so
        // the vocoder has to be destroyed before they go out of scope.
        vocoder->setChunkHook([&](std::size_t chunk) {
            const std::lock_guard<std::mutex> guard(mutex);
            started = chunk + 1;
            condition.notify_all();
        });
        vocoder->inferAsyncOnWorker(take.mel, take.f0, [](Vocoder::Result) {}, nullptr);
        {
            // The predicate also covers a second chunk that began before this wait. The block ends
            // the lock before the reset, since a hook call stuck on the mutex could hold up the
            // destructor. The take must need at least two chunks, or the wait never ends.
            std::unique_lock<std::mutex> lock(mutex);
            condition.wait(lock, [&] { return started >= 2; });
        }
        const auto start = std::chrono::steady_clock::now();
        vocoder.reset();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // Read after the reset because further chunks may have started since the wait ended.
        chunks += static_cast<double>(started);
    }
    state.counters["chunks"] = chunks / static_cast<double>(state.iterations());
}
} // namespace

BENCHMARK(BM_DefaultVocoderOneThread)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DefaultVocoderInfer)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DefaultVocoderEndMidRender)->Arg(60)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

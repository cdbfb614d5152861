// Speed of the default note models the build generates into Resources/models/GAME: through
// GAMEDetector as the engine runs it, and the four models alone in sessions held to one thread.
// The "rtf" counter is seconds of work per second of audio (0.02 = fifty times faster than real
// time).
#include "analysis/GAMEDetector.h"
#include "services/PlatformPaths.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>
#include <juce_core/juce_core.h>

#include <onnxruntime_cxx_api.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <random>

namespace
{
using bench::oneThreadSession;
using bench::setRealtimeFactor;

// The generated take, the detector call and the chunk durations in seconds all rely on this one
// rate.
constexpr int kRate = 44100;

// Sung-like phrases: 4 s of notes a few semitones apart (harmonics, vibrato on every other note,
// a little noise) and 0.5 s pauses, so the take is cut into many chunks as real takes are.
const std::vector<float>& phrases(int seconds)
{
    // Both benchmarks ask for the same length and so share one take. The returned reference stays
    // valid when other lengths are added, because std::map does not move its elements. Filling the
    // cache takes no lock, so call this from one thread.
    static std::map<int, std::vector<float>> cache;
    auto& x = cache[seconds];
    if (x.empty())
    {
        x.resize(static_cast<size_t>(seconds) * kRate);
        std::mt19937 rng(11);
        std::normal_distribution<float> noise(0.0f, 0.003f);
        const double twoPi = 2.0 * juce::MathConstants<double>::pi;
        const int steps[] = { 0, 2, 4, 5, 7, 5, 4, 2 };
        double phase = 0.0;
        for (size_t i = 0; i < x.size(); ++i)
        {
            const double t = static_cast<double>(i) / kRate;
            const double inPhrase = std::fmod(t, 4.5);
            // Eight notes of 0.5 s fill the 4 s phrase. In the pause the quotient is 8, and the
            // modulo brings it back to 0 so that steps is not read past its end.
            const int note = static_cast<int>(inPhrase / 0.5) % 8;
            const double vibrato = note % 2 == 1 ? 0.35 * std::sin(twoPi * 5.5 * t) : 0.0;
            // The phase is summed up sample by sample, so the wave has no jump where the pitch
            // changes. A step of 7 semitones gives 220 * 2^(7/12), about 330 Hz.
            phase += twoPi * 220.0 * std::exp2((steps[note] + vibrato) / 12.0) / kRate;
            double v = 0.0;
            for (int h = 1; h <= 10; ++h)
                v += std::sin(h * phase) / h;
            // Noise is added in the pauses too, so they are quiet but not digital zero.
            x[i] = (inPhrase < 4.0 ? static_cast<float>(0.15 * v) : 0.0f) + noise(rng);
        }
    }
    return x;
}

void runDetector(benchmark::State& state)
{
    // Comes before the detector is made, so that its log lines already go to the scratch folder.
    bench::useScratchLogFolder();
    const int seconds = static_cast<int>(state.range(0));
    const auto& take = phrases(seconds);
    GAMEDetector detector;
    if (!detector.loadModels(PlatformPaths::getModelSubDir("GAME", "encoder.onnx"), GPUProvider::CPU, 0))
    {
        state.SkipWithError("default GAME models missing: build vocalith_models");
        return;
    }
    for (auto _ : state)
    {
        auto events = detector.detectNotes(take.data(), static_cast<int>(take.size()), kRate);
        benchmark::DoNotOptimize(events.data());
    }
    // Set after the loop, when the iterations are done: 1.2 s of work for a 60 s take would show
    // as 0.02.
    setRealtimeFactor(state, seconds);
}

void BM_DefaultGameDetector(benchmark::State& state)
{
    runDetector(state);
}

// The tensor borrows the bytes of `data` without copying, so the vector must outlive it and keep
// its size. One uint8_t per element is needed because std::vector<bool> packs its bits. The two
// dimensions in `shape` must multiply to data.size().
Ort::Value boolTensor(const Ort::MemoryInfo& memory, std::vector<uint8_t>& data, const int64_t* shape)
{
    return Ort::Value::CreateTensor(memory, data.data(), data.size(), shape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL);
}

// The four models chained by hand on the chunks the detector would cut, each session held to
// one thread: the models' own cost, without the detector's bookkeeping.
void BM_DefaultGameModelsOneThread(benchmark::State& state)
{
    const int seconds = static_cast<int>(state.range(0));
    const auto& take = phrases(seconds);
    const auto folder = PlatformPaths::getModelSubDir("GAME", "encoder.onnx");
    if (!folder.getChildFile("encoder.onnx").existsAsFile())
    {
        state.SkipWithError("default GAME models missing: build vocalith_models");
        return;
    }
    auto encoder = oneThreadSession(folder.getChildFile("encoder.onnx"));
    auto segmenter = oneThreadSession(folder.getChildFile("segmenter.onnx"));
    auto bd2dur = oneThreadSession(folder.getChildFile("bd2dur.onnx"));
    auto estimator = oneThreadSession(folder.getChildFile("estimator.onnx"));
    // Cut once before the timed loop, by a detector with no models loaded, so the search for
    // silence is not part of the measured time.
    const auto chunks = GAMEDetector().findSilenceChunks(take);
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const Ort::RunOptions run;
    const int64_t oneShape[1] = { 1 };

    // Names and values are paired by position: the order in these arrays must match the input
    // arrays built below and the indices used on the outputs.
    const char* encoderIn[] = { "waveform", "duration" };
    const char* encoderOut[] = { "x_seg", "x_est", "maskT" };
    const char* segmenterIn[] = { "x_seg", "maskT", "t", "radius", "language", "threshold", "prev_boundaries", "known_boundaries" };
    const char* segmenterOut[] = { "boundaries" };
    const char* bd2durIn[] = { "boundaries", "maskT", "duration" };
    const char* bd2durOut[] = { "durations", "maskN" };
    const char* estimatorIn[] = { "x_est", "maskT", "maskN", "boundaries", "threshold" };
    const char* estimatorOut[] = { "scores", "presence" };

    for (auto _ : state)
    {
        for (const auto& chunk : chunks)
        {
            // A copy, because CreateTensor wants a writable pointer and the take is const. It must
            // live until the encoder has run, as the tensor only points at it.
            std::vector<float> samples(take.begin() + chunk.startSample, take.begin() + chunk.endSample);
            const int64_t waveShape[2] = { 1, static_cast<int64_t>(samples.size()) };
            float duration = static_cast<float>(samples.size()) / static_cast<float>(kRate);
            Ort::Value encoderInputs[] = { Ort::Value::CreateTensor<float>(memory, samples.data(), samples.size(), waveShape, 2),
                                           Ort::Value::CreateTensor<float>(memory, &duration, 1, oneShape, 1) };
            auto features = encoder->Run(run, encoderIn, encoderInputs, 2, encoderOut, 3);

            // The encoder decides the number of frames, which sizes the boundary arrays. Read it
            // here, before features[0] is moved into the segmenter's inputs.
            const auto featureShape = features[0].GetTensorTypeAndShapeInfo().GetShape();
            const int64_t frameShape[2] = { 1, featureShape[1] };
            std::vector<uint8_t> noBoundaries(static_cast<size_t>(featureShape[1]), 0);
            // The segmenter runs once per chunk, with t at 0. The estimator reuses the same
            // threshold variable further down.
            float t = 0.0f, threshold = 0.2f;
            int64_t radius = 2, language = 0;
            // Ort::Value can be moved but not copied, so a tensor needed by several models is
            // handed on after each run. maskT goes from features[2] through slot 1 of the
            // segmenter's, bd2dur's and the estimator's inputs. Tensors with a null shape and 0
            // dimensions are scalars, while oneShape makes a vector of one element. Both boundary
            // inputs point at the same zeroed bytes.
            Ort::Value segmenterInputs[] = { std::move(features[0]), std::move(features[2]),
                                             Ort::Value::CreateTensor<float>(memory, &t, 1, oneShape, 1),
                                             Ort::Value::CreateTensor<int64_t>(memory, &radius, 1, nullptr, 0),
                                             Ort::Value::CreateTensor<int64_t>(memory, &language, 1, oneShape, 1),
                                             Ort::Value::CreateTensor<float>(memory, &threshold, 1, nullptr, 0),
                                             boolTensor(memory, noBoundaries, frameShape),
                                             boolTensor(memory, noBoundaries, frameShape) };
            auto boundaries = segmenter->Run(run, segmenterIn, segmenterInputs, 8, segmenterOut, 1);

            Ort::Value bd2durInputs[] = { std::move(boundaries[0]), std::move(segmenterInputs[1]),
                                          Ort::Value::CreateTensor<float>(memory, &duration, 1, oneShape, 1) };
            auto durations = bd2dur->Run(run, bd2durIn, bd2durInputs, 3, bd2durOut, 2);

            // Takes x_est from the encoder, maskN from bd2dur, and maskT and the boundaries back
            // out of bd2dur's inputs. Those slots are empty afterwards, so this must follow
            // bd2dur's run.
            Ort::Value estimatorInputs[] = { std::move(features[1]), std::move(bd2durInputs[1]), std::move(durations[1]),
                                             std::move(bd2durInputs[0]),
                                             Ort::Value::CreateTensor<float>(memory, &threshold, 1, nullptr, 0) };
            auto notes = estimator->Run(run, estimatorIn, estimatorInputs, 5, estimatorOut, 2);
            benchmark::DoNotOptimize(notes[0].GetTensorData<float>());
        }
    }
    setRealtimeFactor(state, seconds);
}
} // namespace

// Wall-clock time counts here, as work done on other threads would be missing from the main
// thread's CPU time. The rtf counter is computed from the same clock.
BENCHMARK(BM_DefaultGameDetector)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DefaultGameModelsOneThread)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

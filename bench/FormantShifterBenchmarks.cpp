// FormantShifter::apply on 10 s, 1 min and 5 min of mel frames: the work a render with a formant
// shift adds on the vocoder's thread before the model runs. Counter:
//   ms_per_audio_minute   milliseconds of work per minute of audio

#include "engine/FormantShifter.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace
{
void BM_FormantShift(benchmark::State& state)
{
    const auto seconds = static_cast<double>(state.range(0));
    const auto frames = static_cast<std::size_t>(seconds * 44100.0 / 512.0);
    std::mt19937 random(1);
    std::normal_distribution<float> level(-4.0f, 2.0f);
    std::vector<std::vector<float>> mel(frames, std::vector<float>(FormantShifter::bands));
    for (auto& frame : mel)
        for (auto& v : frame)
            v = level(random);
    // Voiced frames from 100 to 500 Hz, every third one unvoiced.
    std::vector<float> f0(frames);
    for (std::size_t t = 0; t < frames; ++t)
        f0[t] = t % 3 == 0 ? 0.0f : 100.0f + static_cast<float>(t % 400);

    const FormantShifter shifter(3.0f);
    for (auto _ : state)
    {
        state.PauseTiming();
        auto copy = mel;
        state.ResumeTiming();
        shifter.apply(copy, f0);
        benchmark::DoNotOptimize(copy.data());
    }
    state.counters["ms_per_audio_minute"] = benchmark::Counter(
        seconds / 60000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FormantShift)->Arg(10)->Arg(60)->Arg(300)->Unit(benchmark::kMillisecond);
} // namespace

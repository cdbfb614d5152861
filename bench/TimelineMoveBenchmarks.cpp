// One move of an analysed take on the host timeline: both waveforms, the mel and every per-frame
// curve and mask, the notes and chunks. Target: a 10-minute take within one 16 ms UI frame.

#include "model/Project.h"
#include "model/ProjectTimelineMove.h"

#include <benchmark/benchmark.h>

namespace
{
Project makeTake(int minutes)
{
    Project p;
    auto& a = p.audioData;
    const int samples = minutes * 60 * 44100;
    const size_t frames = static_cast<size_t>(samples / 512);
    a.waveform.setSize(1, samples);
    a.originalWaveform.setSize(1, samples);
    for (int i = 0; i < samples; ++i)
    {
        const float x = 0.1f * static_cast<float>((i * 7919) % 2001 - 1000) / 1000.0f;
        a.waveform.setSample(0, i, x);
        a.originalWaveform.setSample(0, i, x);
    }
    a.melSpectrogram.edit().assign(frames, std::vector<float>(128, -5.0f));
    a.f0.assign(frames, 220.0f);
    a.baseF0.assign(frames, 220.0f);
    a.basePitch.assign(frames, 57.0f);
    a.deltaPitch.assign(frames, 0.1f);
    a.voicedMask.assign(frames, true);
    a.vadMask.assign(frames, true);
    for (size_t f = 0; f + 40 <= frames; f += 40)
        p.notes.emplace_back(static_cast<int>(f), static_cast<int>(f + 35), 57.0f);
    for (size_t f = 0; f + 1000 <= frames; f += 1000)
        a.segmentChunkRanges.emplace_back(static_cast<int>(f), static_cast<int>(f + 1000));
    return p;
}

void BM_TimelineMove(benchmark::State& state)
{
    auto take = makeTake(static_cast<int>(state.range(0)));
    const std::vector<float> silence(128, -13.4f);
    bool later = false;
    for (auto _ : state)
    {
        // Alternating between two places keeps the take's size steady across iterations.
        later = !later;
        benchmark::DoNotOptimize(ProjectTimelineMove::moveTo(take, later ? 1.5 : 0.5, silence));
    }
}
BENCHMARK(BM_TimelineMove)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each direction alone: later grows the take (a larger block), earlier shrinks it in place.
void BM_TimelineMoveOneWay(benchmark::State& state)
{
    auto take = makeTake(static_cast<int>(state.range(0)));
    const std::vector<float> silence(128, -13.4f);
    const bool later = state.range(1) != 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        ProjectTimelineMove::moveTo(take, later ? 0.5 : 1.5, silence);
        state.ResumeTiming();
        benchmark::DoNotOptimize(ProjectTimelineMove::moveTo(take, later ? 1.5 : 0.5, silence));
    }
}
BENCHMARK(BM_TimelineMoveOneWay)
    ->ArgsProduct({ { 10, 60 }, { 0, 1 } })
    ->ArgNames({ "minutes", "later" })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
} // namespace

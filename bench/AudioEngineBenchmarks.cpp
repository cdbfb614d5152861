// The playback engine's audio callback at 48 kHz: the time one block takes against the block's
// own duration ("load", 0.05 = 5 %) and the allocations the audio thread makes ("allocs").

#include "engine/AudioEngine.h"
#include "support/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace
{
void audioCallback(benchmark::State& state)
{
    const int blockSize = static_cast<int>(state.range(0));
    const double deviceRate = 48000.0;
    const int bufferRate = 44100;

    // Five minutes of a tone, played at a gain, with a loop so it never ends.
    juce::AudioBuffer<float> take(1, 5 * 60 * bufferRate);
    for (int i = 0; i < take.getNumSamples(); ++i)
        take.setSample(0, i, 0.5f * std::sin(0.05f * static_cast<float>(i % 10000)));

    AudioEngine engine;
    engine.prepareToPlay(blockSize, deviceRate);
    engine.loadWaveform(take, bufferRate, false);
    engine.setVolumeDb(-3.0f);
    engine.setLoopRange(10.0, 250.0);
    engine.setPositionCallback([](double) {});
    engine.setFinishCallback([] {});
    engine.seek(10.0);
    engine.play();

    juce::AudioBuffer<float> out(2, blockSize);
    const juce::AudioSourceChannelInfo info(&out, 0, blockSize);
    const alloc_counter::AudioThreadMark mark;
    const auto before = alloc_counter::markedThreadAllocations();
    for (auto _ : state)
    {
        engine.getNextAudioBlock(info);
        benchmark::DoNotOptimize(out.getReadPointer(0));
    }
    state.counters["allocs"] = static_cast<double>(alloc_counter::markedThreadAllocations() - before);
    // Seconds per block over the block's duration.
    state.counters["load"] = benchmark::Counter(static_cast<double>(blockSize) / deviceRate,
                                                benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The engine's share of an incremental render: one note's span (7,296 samples) of a 5-minute take
// handed over after the render, against a full reload of the take.
void engineReload(benchmark::State& state)
{
    const bool spanOnly = state.range(0) != 0;
    juce::AudioBuffer<float> take(1, 5 * 60 * 44100);
    take.clear();
    AudioEngine engine;
    engine.prepareToPlay(512, 48000.0);
    engine.loadWaveform(take, 44100, false);
    engine.updateWaveformRange(take, 0, 1); // the first range update makes the spare copy
    int start = 0;
    for (auto _ : state)
    {
        start = (start + 100003) % (take.getNumSamples() - 7296);
        take.setSample(0, start, 0.1f);
        if (spanOnly)
            engine.updateWaveformRange(take, start, 7296);
        else
            engine.loadWaveform(take, 44100, true);
    }
}
} // namespace

BENCHMARK(audioCallback)->Arg(64)->Arg(512)->Unit(benchmark::kMicrosecond);
BENCHMARK(engineReload)->ArgName("spanOnly")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

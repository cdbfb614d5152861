// The plug-in's audio-thread work per block on a 10-minute take: the transport controller (with
// its host-sync reports) plus the realtime processor's copy, as a share of the block's duration,
// with the allocations made on the audio thread; and the longest the audio thread is held while
// invalidate() rebuilds the take.

#include "engine/PluginTransportController.h"
#include "engine/RealtimePitchProcessor.h"
#include "model/Project.h"
#include "support/AllocationCounter.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace
{
constexpr double hostRate = 48000.0;

const Project& tenMinuteTake()
{
    static const Project take = []
    {
        Project p;
        const int length = 10 * 60 * 44100;
        p.audioData.waveform.setSize(1, length);
        p.audioData.waveform.forEachWritablePiece(0, 0, length, [](float* x, int64_t at, int n) {
            for (int k = 0; k < n; ++k)
                x[k] = 0.5f * std::sin(static_cast<float>(at + k) * 0.01f);
        });
        return p;
    }();
    return take;
}

// A playing host that moves one block per call; with `changing`, every block also changes the
// tempo, the loop and the recording flag, so every kind of report is raised.
class MovingPlayHead : public juce::AudioPlayHead
{
public:
    MovingPlayHead(int blockSize, bool changingEveryBlock) : block(blockSize), changing(changingEveryBlock) {}

    juce::Optional<PositionInfo> getPosition() const override { return at(calls++); }
    // What the latest getPosition() returned, for the processor of the same block.
    PositionInfo latest() const { return at(calls - 1); }

private:
    PositionInfo at(juce::int64 n) const
    {
        PositionInfo info;
        info.setIsPlaying(true);
        info.setTimeInSamples((n * block) % (9 * 60 * 48000));
        const bool odd = changing && (n % 2) == 1;
        info.setBpm(odd ? 121.0 : 120.0);
        info.setIsRecording(odd);
        info.setLoopPoints(LoopPoints { 0.0, odd ? 8.0 : 4.0 });
        return info;
    }

    juce::int64 block;
    bool changing;
    mutable juce::int64 calls = 0;
};

void BM_PluginBlock(benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce; // the transport's report timer needs a message loop
    const int blockSize = static_cast<int>(state.range(0));
    const bool reports = state.range(1) != 0;

    Project take = tenMinuteTake();
    RealtimePitchProcessor processor;
    processor.prepareToPlay(hostRate, blockSize);
    processor.setProject(&take);

    // With reports, the clock moves 16 ms per block so a position report is due every block too.
    juce::uint32 now = 0;
    PluginTransportController transport(reports ? HostSyncService::Clock([&now] { return now += 16; }) : HostSyncService::Clock());
    MovingPlayHead head(blockSize, reports);
    juce::AudioBuffer<float> buffer(2, blockSize);

    std::uint64_t allocations = 0;
    std::int64_t blocks = 0;
    {
        const alloc_counter::AudioThreadMark mark;
        for (auto _ : state)
        {
            const alloc_counter::ScopedAllocationCount count;
            transport.processBlock(&head, hostRate);
            const auto position = head.latest();
            benchmark::DoNotOptimize(processor.processBlock(buffer, buffer, &position));
            allocations += count.count();
            if (++blocks % 32 == 0)
            {
                // What the message thread does meanwhile, kept out of the measurement.
                state.PauseTiming();
                transport.getHostSync().deliverPendingReports();
                state.ResumeTiming();
            }
        }
    }
    const double blockSeconds = blockSize / hostRate;
    state.counters["load"] = benchmark::Counter(blockSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["allocs"] = static_cast<double>(allocations);
}
BENCHMARK(BM_PluginBlock)->ArgsProduct({ { 64, 512 }, { 0, 1 } })->ArgNames({ "block", "reports" });

// The audio thread runs blocks back to back, first alone ("alone" counters) and then while the
// message thread rebuilds the take; the longest block shows how long the audio thread was held
// (scheduler noise included, which the run alone shows).
void BM_InvalidateAudioThreadHold(benchmark::State& state)
{
    constexpr int blockSize = 512;
    Project take = tenMinuteTake();
    RealtimePitchProcessor processor;
    processor.prepareToPlay(hostRate, blockSize);
    processor.setProject(&take);

    std::atomic<bool> running { true };
    std::atomic<std::int64_t> longestNs { 0 };
    std::atomic<std::int64_t> blocks { 0 };
    std::atomic<std::int64_t> over100us { 0 };
    const auto startAudio = [&]
    {
        running.store(true);
        longestNs.store(0);
        blocks.store(0);
        over100us.store(0);
        return std::thread([&]
        {
            juce::AudioBuffer<float> buffer(2, blockSize);
            juce::AudioPlayHead::PositionInfo position;
            position.setIsPlaying(true);
            juce::int64 sample = 0;
            while (running.load())
            {
                position.setTimeInSamples(sample);
                sample = (sample + blockSize) % (9 * 60 * 48000);
                const auto start = std::chrono::steady_clock::now();
                processor.processBlock(buffer, buffer, &position);
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
                if (ns > longestNs.load())
                    longestNs.store(ns);
                if (ns > 100000)
                    ++over100us;
                ++blocks;
            }
        });
    };

    // The same stretch of time without a rebuild, for comparison.
    const auto aloneStart = std::chrono::steady_clock::now();
    processor.invalidate();
    const auto invalidateTime = std::chrono::steady_clock::now() - aloneStart;
    auto alone = startAudio();
    std::this_thread::sleep_for(invalidateTime * 3);
    running.store(false);
    alone.join();
    state.counters["alone_longest_block_us"] = static_cast<double>(longestNs.load()) / 1000.0;
    state.counters["alone_blocks_over_100us"] = static_cast<double>(over100us.load());

    auto audio = startAudio();
    for (auto _ : state)
        processor.invalidate();
    running.store(false);
    audio.join();
    state.counters["longest_block_us"] = static_cast<double>(longestNs.load()) / 1000.0;
    state.counters["blocks_over_100us"] = static_cast<double>(over100us.load());
    state.counters["blocks"] = static_cast<double>(blocks.load());
}
BENCHMARK(BM_InvalidateAudioThreadHold)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

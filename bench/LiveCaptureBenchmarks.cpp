// Live capture without ARA: one block appended on the audio thread (as a fraction of the block's
// duration), the spin lock's hold while the message thread copies a live chunk and the longest
// block the audio thread sees meanwhile, the merge of a take into a long project (time and peak
// resident memory), the capture buffer each plug-in instance holds, and the longest the message
// thread is held while a captured 5-minute take is analysed and filed with the editor open.

#include "engine/NonAraCaptureController.h"
#include "model/Project.h"
#include "model/ProjectTakeMerge.h"
#include "plugin/PluginTestSupport.h"

#include "BenchSupport.h"
#include "PeakMemory.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#if JUCE_LINUX || JUCE_WINDOWS
namespace juce
{
// JUCE's own wait for the next message, as its dispatch loop runs it (declared in its sources only).
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce
#endif

namespace
{
constexpr double kRate = 44100.0;

juce::AudioPlayHead::PositionInfo playingAt(juce::int64 sample)
{
    juce::AudioPlayHead::PositionInfo info;
    info.setTimeInSamples(sample);
    info.setIsPlaying(true);
    return info;
}

juce::AudioBuffer<float> noiseBlock(int channels, int samples)
{
    juce::AudioBuffer<float> block(channels, samples);
    juce::Random random(7);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < samples; ++i)
            block.setSample(ch, i, random.nextFloat() - 0.5f);
    return block;
}

void BM_CaptureAppendBlock(benchmark::State& state)
{
    const int blockSize = static_cast<int>(state.range(0));
    NonAraCaptureController capture;
    capture.prepare(2, kRate);
    const auto block = noiseBlock(2, blockSize);
    juce::int64 position = 0;
    for (auto _ : state)
    {
        if (capture.getState() != NonAraCaptureController::State::Recording)
        {
            capture.arm(); // a full buffer ended the take: start the next one
            position = 0;
        }
        benchmark::DoNotOptimize(capture.processPlayingBlock(block, playingAt(position), kRate));
        position += blockSize;
    }
    // "pct_of_block": time per block in percent of the block's duration.
    state.counters["pct_of_block"] = benchmark::Counter(blockSize / kRate / 100.0,
                                                        benchmark::Counter::kIsIterationInvariantRate
                                                            | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CaptureAppendBlock)->Arg(64)->Arg(512)->Unit(benchmark::kNanosecond);

// The message thread's copy of one live chunk of the given length (allocation outside the lock,
// copy under it).
void BM_CaptureLiveChunkCopy(benchmark::State& state)
{
    const int chunkSamples = static_cast<int>(state.range(0));
    NonAraCaptureController capture;
    capture.prepare(2, kRate);
    const auto block = noiseBlock(2, chunkSamples);
    juce::int64 position = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        if (capture.getState() != NonAraCaptureController::State::Recording || position > 200 * kRate)
        {
            capture.arm();
            position = 0;
        }
        capture.processPlayingBlock(block, playingAt(position), kRate);
        position += chunkSamples;
        uint32_t generation = 0;
        capture.liveChunkDue(generation);
        NonAraCaptureController::LiveChunk chunk;
        state.ResumeTiming();
        benchmark::DoNotOptimize(capture.takeLiveChunk(generation, chunk));
    }
}
BENCHMARK(BM_CaptureLiveChunkCopy)->Arg(512)->Arg(4410)->Arg(44100)->Unit(benchmark::kMicrosecond);

// The audio thread appends 512-sample blocks while another thread copies every chunk as soon as
// it is due (argument 1; 0 runs the same loop without the copier, as the machine's baseline). Counters: the longest single block step on the audio side and its 99.99th
// percentile (both include any spin on the lock, and any time the scheduler took the thread away).
void BM_CaptureAppendWhileCopying(benchmark::State& state)
{
    NonAraCaptureController capture;
    capture.prepare(2, kRate);
    const auto block = noiseBlock(2, 512);
    std::atomic<bool> running { true };
    std::atomic<uint32_t> posted { 0 };
    std::atomic<bool> due { false };
    const bool copier = state.range(0) != 0;
    std::thread messageThread([&] {
        while (copier && running.load())
        {
            if (! due.exchange(false))
            {
                std::this_thread::yield();
                continue;
            }
            NonAraCaptureController::LiveChunk chunk;
            capture.takeLiveChunk(posted.load(), chunk);
        }
    });

    std::vector<double> took;
    took.reserve(static_cast<size_t>(state.max_iterations));
    juce::int64 position = 0;
    for (auto _ : state)
    {
        if (capture.getState() != NonAraCaptureController::State::Recording)
        {
            capture.arm();
            position = 0;
        }
        const auto start = std::chrono::steady_clock::now();
        capture.processPlayingBlock(block, playingAt(position), kRate);
        took.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        position += 512;
        uint32_t generation = 0;
        if (capture.liveChunkDue(generation))
        {
            posted.store(generation);
            due.store(true);
        }
    }
    running.store(false);
    messageThread.join();
    std::sort(took.begin(), took.end());
    state.counters["max_block_us"] = took.back();
    state.counters["p9999_block_us"] = took[static_cast<size_t>(static_cast<double>(took.size() - 1) * 0.9999)];
}
BENCHMARK(BM_CaptureAppendWhileCopying)->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond)->Iterations(200000);

// ---- merge ---------------------------------------------------------------------------------

Project makeTake(double seconds, float level)
{
    Project p;
    auto& a = p.audioData;
    const int samples = static_cast<int>(seconds * kRate);
    const size_t frames = static_cast<size_t>((samples + 511) / 512);
    a.waveform.setSize(2, samples);
    for (int ch = 0; ch < 2; ++ch)
        a.waveform.fillRange(ch, 0, samples, level);
    a.originalWaveform = a.waveform;
    a.melSpectrogram.edit().assign(frames, std::vector<float>(128, -5.0f));
    a.f0.assign(frames, 220.0f);
    a.baseF0.assign(frames, 220.0f);
    a.basePitch.assign(frames, 57.0f);
    a.deltaPitch.assign(frames, 0.1f);
    a.voicedMask.assign(frames, true);
    a.vadMask.assign(frames, true);
    for (size_t f = 0; f + 40 <= frames; f += 40)
        p.addNote(Note(static_cast<int>(f), static_cast<int>(f + 35), 57.0f));
    for (size_t f = 0; f + 1000 <= frames; f += 1000)
        a.segmentChunkRanges.emplace_back(static_cast<int>(f), static_cast<int>(f + 1000));
    return p;
}

// A 30 s take merged near the end of a project of the given minutes: the processor copies the
// project, then merges. "peak_MB" is the resident memory the copy and merge added at their peak.
void BM_CaptureMergeTake(benchmark::State& state)
{
    const double minutes = static_cast<double>(state.range(0));
    const auto project = makeTake(minutes * 60.0, 0.1f);
    const auto take = makeTake(30.0, 0.2f);
    const std::vector<float> silence(128, -13.4f);
    long peak = 0;
    for (auto _ : state)
    {
        bench::resetPeakResident();
        const long before = bench::statusKilobytes("VmRSS:");
        {
            const auto t0 = std::chrono::steady_clock::now();
            Project merged = project;
            const auto t1 = std::chrono::steady_clock::now();
            ProjectTakeMerge::mergeInto(merged, take, minutes * 60.0 - 10.0, silence);
            const auto t2 = std::chrono::steady_clock::now();
            state.counters["copy_ms"] = std::chrono::duration<double, std::milli>(t1 - t0).count();
            state.counters["merge_ms"] = std::chrono::duration<double, std::milli>(t2 - t1).count();
            benchmark::DoNotOptimize(merged.notes.data());
            peak = std::max(peak, bench::statusKilobytes("VmHWM:") - before);
        }
    }
    state.counters["peak_MB"] = static_cast<double>(peak) / 1024.0;
    state.counters["project_MB"] = static_cast<double>(project.audioData.waveform.getNumSamples()) * 2 * 2 * 4
                                   / (1024.0 * 1024.0);
}
BENCHMARK(BM_CaptureMergeTake)->Arg(1)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime();

// The capture buffer a stereo instance allocates in prepareToPlay, per host rate.
void BM_CaptureBufferSize(benchmark::State& state)
{
    NonAraCaptureController capture;
    for (auto _ : state)
        capture.prepare(2, static_cast<double>(state.range(0)));
    state.counters["buffer_MB"] = static_cast<double>(capture.getBufferBytes()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_CaptureBufferSize)->Arg(44100)->Arg(48000)->Arg(96000)->Unit(benchmark::kMillisecond)->Iterations(3);
} // namespace

#if JUCE_LINUX || JUCE_WINDOWS
namespace
{
class CapturePlayHead : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override { return info; }
    PositionInfo info;
};

// A 5-minute take recorded through processBlock with the editor's view attached, then analysed
// with the default models and filed. Measured: the hand-off of the ended take to its analysis, and
// the longest single message the message thread ran after it until the filed take is shown (what a
// host's window waits for at most).
void BM_CaptureFileFiveMinuteTake(benchmark::State& state)
{
    bench::useScratchLogFolder();
    const juce::ScopedJuceInitialiser_GUI juce;
    constexpr int block = 512;
    double longest = 0.0, handOff = 0.0;
    for (auto _ : state)
    {
        std::unique_ptr<VocalithAudioProcessor> processor(dynamic_cast<VocalithAudioProcessor*>(createPluginFilter()));
        CapturePlayHead head;
        processor->setPlayHead(&head);
        processor->prepareToPlay(kRate, block);
        plugin_test::FakeMainView view;
        view.bindsInBackground = true;
        processor->setMainComponent(&view);
        processor->getCaptureController().arm();
        juce::AudioBuffer<float> buffer(2, block);
        juce::MidiBuffer midi;
        const auto end = static_cast<juce::int64>(300.0 * kRate);
        for (juce::int64 at = 0; at < end; at += block)
        {
            head.info = playingAt(at);
            for (int i = 0; i < block; ++i)
            {
                const double t = static_cast<double>(at + i) / kRate;
                const float v = static_cast<float>(0.3 * std::sin(2.0 * juce::MathConstants<double>::pi * (220.0 * t + 2.0 * std::sin(2.0 * t))));
                buffer.setSample(0, i, v);
                buffer.setSample(1, i, v);
            }
            processor->processBlock(buffer, midi);
            // The capture timer hands the view its live chunks while the host records (every
            // 16 ms; here every 16 blocks), so the take's end carries only the last of them. The
            // ended take (the buffer fills at 300 s) is left for the hand-off measured below.
            if ((at / block) % 16 == 15
                && processor->getCaptureController().getState() == NonAraCaptureController::State::Recording)
                processor->deliverCaptureReports();
        }
        head.info.setIsPlaying(false);
        processor->processBlock(buffer, midi);

        const auto filed = [&] {
            return ! processor->isAnalysisRunning() && processor->getRestoredProject() != nullptr
                   && processor->hasAnalyzedRestoredProjectFlag() && ! processor->getRealtimeProcessor().isRebuildPending();
        };
        // The hand-off of the ended take to its analysis, a message of its own.
        const auto handOffStart = std::chrono::steady_clock::now();
        processor->deliverCaptureReports();
        handOff = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - handOffStart).count();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (! filed() && std::chrono::steady_clock::now() < deadline)
        {
            const auto start = std::chrono::steady_clock::now();
            juce::dispatchNextMessageOnSystemQueue(true);
            processor->deliverCaptureReports();
            longest = std::max(longest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        if (! filed())
        {
            state.SkipWithError("the take was not filed");
            return;
        }
        processor->setMainComponent(nullptr);
    }
    state.counters["longest_message_ms"] = longest;
    state.counters["hand_off_ms"] = handOff;
}
BENCHMARK(BM_CaptureFileFiveMinuteTake)->Unit(benchmark::kMillisecond)->Iterations(1);
} // namespace
#endif

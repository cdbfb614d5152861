// The ARA layer: storing and restoring a document archive with two 5-minute regions that hold
// their projects and processed audio ("bytes": archive size), the region audio functions of the
// renderers and the playback renderer itself per 512-sample block ("block_fraction": time spent
// as a fraction of the block's duration) at equal rates and with 48 kHz output over 44.1 kHz
// audio. The renderer plays 1, 8 or 32 regions that all meet every block, with their processed
// audio, or with the filing lock held by another thread so every block falls back to the source
// ("allocs_per_block": allocations the rendering thread made), and how long filing a region's
// processed audio keeps that lock busy.

#include "ara/AraRegionAudio.h"
#include "ara/AraRegionProjects.h"
#include "ara/IAraProcessor.h"
#include "ara/VocalithAraFactory.h"
#include "ara/VocalithAudioModification.h"
#include "ara/VocalithDocumentController.h"
#include "ara/VocalithPlaybackRenderer.h"
#include "engine/RealtimePitchProcessor.h"
#include "model/ProjectSerializer.h"
#include "support/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

namespace
{
constexpr double kRate = 44100.0;
constexpr int kRegionSamples = 300 * 44100;
constexpr int kRegionFrames = (kRegionSamples + 511) / 512;
constexpr int kBlock = 512;

juce::AudioBuffer<float> sine(int samples, float step)
{
    juce::AudioBuffer<float> b(1, samples);
    auto* d = b.getWritePointer(0);
    for (int i = 0; i < samples; ++i)
        d[i] = 0.5f * std::sin(step * static_cast<float>(i));
    return b;
}

// An analysed region of 5 minutes: played and original audio, curves and 750 notes.
const Project& fiveMinuteRegion()
{
    static const Project project = [] {
        Project p;
        auto& a = p.audioData;
        a.waveform = sine(kRegionSamples, 0.0314f);
        a.originalWaveform = sine(kRegionSamples, 0.0313f);
        a.f0.assign(kRegionFrames, 220.0f);
        a.baseF0 = a.f0;
        a.basePitch.assign(kRegionFrames, 57.0f);
        a.deltaPitch.assign(kRegionFrames, 0.0f);
        a.voicedMask.assign(kRegionFrames, true);
        const int slot = kRegionFrames / 750;
        for (int i = 0; i < 750; ++i)
            p.notes.emplace_back(i * slot, i * slot + slot - 2, 50.0f + static_cast<float>(i % 20));
        p.assignMissingNoteIds();
        return p;
    }();
    return project;
}

struct Processor : IAraProcessor
{
    AraRegionProjects& getAraRegionProjects() override { return store; }
    RealtimePitchProcessor& getAraRealtimeProcessor() override { return realtime; }
    bool storePersistentProjectForAra(juce::MemoryBlock& out) const override { out = base; return true; }
    bool restorePersistentProjectFromAra(const void*, size_t) override { return true; }
    void updateActiveAraRegionProperties(ara::ARAPlaybackRegion*) override {}

    AraRegionProjects store;
    RealtimePitchProcessor realtime;
    juce::MemoryBlock base { "base", 4 };
};

// A document with one modification and two 5-minute regions, each with its project archive and
// processed audio filed, as after editing both.
struct TwoRegionDocument
{
    ara::ARAFactory factory = VocalithAraFactory::create();
    ara::ARADocumentController library { factory };
    Processor processor;
    VocalithAudioModification* modification = nullptr;

    explicit TwoRegionDocument(bool withEdits)
    {
        auto& controller = *ara::ARADocumentControllerSpecialisation::getSpecialisedDocumentController<VocalithDocumentController>(&library);
        controller.setOwningProcessor(&processor);
        ara::AudioSourceProperties source;
        source.persistentID = "source";
        source.sampleRate = kRate;
        source.sampleCount = 2 * kRegionSamples;
        auto* s = library.createAudioSource(source);
        modification = dynamic_cast<VocalithAudioModification*>(library.createAudioModification(s, "take"));
        auto* sequence = library.createRegionSequence("track");
        for (int r = 0; r < 2; ++r)
            library.createPlaybackRegion(modification, sequence, { r * 300.0, 300.0, r * 300.0, 300.0 });
        if (!withEdits)
            return;
        juce::MemoryBlock archive;
        ProjectSerializer::toBinaryArchive(fiveMinuteRegion(), archive);
        for (int r = 0; r < 2; ++r)
        {
            const auto key = "take:" + juce::String(r);
            modification->setProjectArchiveForRegion(key, archive.getData(), archive.getSize());
            modification->setProcessedAudioForRegion(key, fiveMinuteRegion().audioData.waveform.toBuffer(), kRate,
                                                     static_cast<juce::int64>(r) * kRegionSamples);
        }
    }

    ~TwoRegionDocument()
    {
        ara::ARADocumentControllerSpecialisation::getSpecialisedDocumentController<VocalithDocumentController>(&library)
            ->setOwningProcessor(nullptr);
    }
};

void BM_AraStoreTwoFiveMinuteRegions(benchmark::State& state)
{
    TwoRegionDocument document(true);
    juce::MemoryBlock archive;
    for (auto _ : state)
        if (!document.library.storeObjectsToArchive(archive))
            state.SkipWithError("store failed");
    state.counters["bytes"] = static_cast<double>(archive.getSize());
}
BENCHMARK(BM_AraStoreTwoFiveMinuteRegions)->Unit(benchmark::kMillisecond);

void BM_AraRestoreTwoFiveMinuteRegions(benchmark::State& state)
{
    juce::MemoryBlock archive;
    {
        TwoRegionDocument source(true);
        source.library.storeObjectsToArchive(archive);
    }
    for (auto _ : state)
    {
        state.PauseTiming();
        auto target = std::make_unique<TwoRegionDocument>(false);
        state.ResumeTiming();
        if (!target->library.restoreObjectsFromArchive(archive) || target->processor.store.size() != 2)
            state.SkipWithError("restore failed");
        state.PauseTiming();
        target.reset();
        state.ResumeTiming();
    }
    state.counters["bytes"] = static_cast<double>(archive.getSize());
}
BENCHMARK(BM_AraRestoreTwoFiveMinuteRegions)->Unit(benchmark::kMillisecond);

// One region over a minute of stereo source audio, and its processed audio at 44.1 kHz.
struct RegionAudio
{
    ara::ARAFactory factory = VocalithAraFactory::create();
    ara::ARADocumentController library { factory };
    ara::ARAAudioSource* source = nullptr;
    ara::ARAPlaybackRegion* region = nullptr;
    juce::AudioBuffer<float> processed = sine(60 * 44100, 0.0314f);

    RegionAudio()
    {
        ara::AudioSourceProperties p;
        p.persistentID = "source";
        p.sampleRate = kRate;
        p.channelCount = 2;
        p.sampleCount = 60 * 44100;
        auto samples = std::make_shared<juce::AudioBuffer<float>>(2, 60 * 44100);
        samples->copyFrom(0, 0, processed, 0, 0, processed.getNumSamples());
        samples->copyFrom(1, 0, processed, 0, 0, processed.getNumSamples());
        p.samples = samples;
        source = library.createAudioSource(p);
        library.enableAudioSourceSamplesAccess(source, true);
        auto* m = library.createAudioModification(source, "take");
        region = library.createPlaybackRegion(m, library.createRegionSequence("track"), { 0.0, 60.0, 0.0, 60.0 });
    }
};

void setBlockFraction(benchmark::State& state, double outputRate)
{
    state.counters["block_fraction"] = benchmark::Counter(kBlock / outputRate, benchmark::Counter::kIsIterationInvariantRate
                                                                                   | benchmark::Counter::kInvert);
}

void BM_AraReadPlaybackRegionIntoBlock(benchmark::State& state)
{
    const double outputRate = static_cast<double>(state.range(0));
    RegionAudio audio;
    ara::ARAAudioSourceReader reader(audio.source);
    AraResamplingState resampling;
    resampling.reserve(2, kBlock, kRate / outputRate);
    juce::AudioBuffer<float> block(2, kBlock);
    juce::int64 position = 0;
    const juce::int64 end = static_cast<juce::int64>(50.0 * outputRate);
    for (auto _ : state)
    {
        if (!AraRegionAudio::readPlaybackRegionIntoBlock(audio.region, reader, outputRate, position, block, &resampling))
            state.SkipWithError("read failed");
        position = position + kBlock < end ? position + kBlock : 0;
        benchmark::DoNotOptimize(block.getReadPointer(0));
    }
    setBlockFraction(state, outputRate);
}
BENCHMARK(BM_AraReadPlaybackRegionIntoBlock)->Arg(44100)->Arg(48000);

void BM_AraMixProcessedRegionAudio(benchmark::State& state)
{
    const double outputRate = static_cast<double>(state.range(0));
    RegionAudio audio;
    AraResamplingState resampling;
    resampling.reserve(2, kBlock, kRate / outputRate);
    juce::AudioBuffer<float> block(2, kBlock);
    block.clear();
    juce::int64 position = 0;
    const juce::int64 end = static_cast<juce::int64>(50.0 * outputRate);
    for (auto _ : state)
    {
        if (!AraRegionAudio::mixProcessedRegionAudio(block, audio.region, audio.processed, kRate, 0, kRate, outputRate, position,
                                                     &resampling))
            state.SkipWithError("mix failed");
        position = position + kBlock < end ? position + kBlock : 0;
        benchmark::DoNotOptimize(block.getReadPointer(0));
    }
    setBlockFraction(state, outputRate);
}
BENCHMARK(BM_AraMixProcessedRegionAudio)->Arg(44100)->Arg(48000);

// A playback renderer prepared at the host rate with `regions` regions of one 44.1 kHz take, all
// over the first minute (so every block meets each of them), each with a minute of processed audio.
struct RendererRig
{
    ara::ARAFactory factory = VocalithAraFactory::create();
    ara::ARADocumentController library { factory };
    VocalithAudioModification* modification = nullptr;
    std::unique_ptr<ara::ARAPlaybackRenderer> renderer;
    juce::AudioBuffer<float> block { 2, kBlock };
    juce::AudioPlayHead::PositionInfo position;
    double hostRate;

    RendererRig(int regions, double hostRate_) : hostRate(hostRate_)
    {
        const auto processed = sine(60 * 44100, 0.0314f);
        ara::AudioSourceProperties p;
        p.persistentID = "source";
        p.sampleRate = kRate;
        p.channelCount = 2;
        p.sampleCount = 61 * 44100;
        auto samples = std::make_shared<juce::AudioBuffer<float>>(2, 61 * 44100);
        for (int c = 0; c < 2; ++c)
            samples->copyFrom(c, 0, processed, 0, 0, processed.getNumSamples());
        p.samples = samples;
        auto* source = library.createAudioSource(p);
        library.enableAudioSourceSamplesAccess(source, true);
        modification = dynamic_cast<VocalithAudioModification*>(library.createAudioModification(source, "take"));
        auto* sequence = library.createRegionSequence("track");
        renderer = library.createPlaybackRenderer();
        for (int r = 0; r < regions; ++r)
        {
            // Starts a few samples apart, so the regions' blocks do not line up exactly.
            const double offset = r * 0.0001;
            auto* region = library.createPlaybackRegion(modification, sequence, { 0.0, 60.0, offset, 60.0 });
            modification->setProcessedAudioForRegion("take:" + juce::String(r), processed, kRate, 0);
            renderer->addPlaybackRegion(region);
        }
        renderer->prepareToPlay(hostRate, kBlock, 2, juce::AudioProcessor::ProcessingPrecision::singlePrecision);
        position.setIsPlaying(true);
    }

    ~RendererRig() { renderer->releaseResources(); }

    void run(benchmark::State& state)
    {
        juce::int64 time = 0;
        const juce::int64 end = static_cast<juce::int64>(50.0 * hostRate);
        std::uint64_t allocations = 0;
        for (auto _ : state)
        {
            position.setTimeInSamples(time);
            const alloc_counter::ScopedAllocationCount count;
            renderer->processBlock(block, juce::AudioProcessor::Realtime::yes, position);
            allocations += count.count();
            time = time + kBlock < end ? time + kBlock : 0;
            benchmark::DoNotOptimize(block.getReadPointer(0));
        }
        setBlockFraction(state, hostRate);
        state.counters["allocs_per_block"] = static_cast<double>(allocations) / static_cast<double>(std::max<juce::int64>(1, state.iterations()));
    }
};

// Arguments: regions, host rate.
void rendererArguments(benchmark::internal::Benchmark* b)
{
    for (const int regions : { 1, 8, 32 })
        for (const int rate : { 44100, 48000 })
            b->Args({ regions, rate });
    b->ArgNames({ "regions", "host_rate" });
}

void BM_AraPlaybackRendererProcessedAudio(benchmark::State& state)
{
    RendererRig rig(static_cast<int>(state.range(0)), static_cast<double>(state.range(1)));
    rig.run(state);
}
BENCHMARK(BM_AraPlaybackRendererProcessedAudio)->Apply(rendererArguments);

// The message thread files processed audio: another thread holds the take's lock for the whole
// run, so every block finds it busy and plays the regions' source audio.
void BM_AraPlaybackRendererFallsBackWhileFiling(benchmark::State& state)
{
    RendererRig rig(static_cast<int>(state.range(0)), static_cast<double>(state.range(1)));
    std::atomic<bool> held { false }, done { false };
    std::thread filer([&] {
        const juce::SpinLock::ScopedLockType hold(rig.modification->getLock());
        held.store(true);
        while (!done.load())
            std::this_thread::yield();
    });
    while (!held.load())
        std::this_thread::yield();
    rig.run(state);
    done.store(true);
    filer.join();
}
BENCHMARK(BM_AraPlaybackRendererFallsBackWhileFiling)->Apply(rendererArguments);

// Filing a region's 5 minutes of processed audio while a prober tries the lock the way the audio
// thread does: "longest_hold_ms" is the longest time the lock stayed busy, "blocks_falling_back"
// the 512-sample blocks at 48 kHz that then play source audio (any hold at all counts as one).
// Argument 0: each filing has the length of the one before (a region rendered again); 1: the
// length changes every time (a first render, or a region whose length changed); both hand in a
// buffer the caller keeps. 2: a finished render's own slice, handed over (built untimed).
void BM_AraFilingFiveMinutesOfProcessedAudio(benchmark::State& state)
{
    TwoRegionDocument document(false);
    const auto full = fiveMinuteRegion().audioData.waveform.toBuffer();
    // A view of all but the last sample (read only).
    float* const channel = const_cast<float*>(full.getReadPointer(0));
    const juce::AudioBuffer<float> shorter(&channel, 1, full.getNumSamples() - 1);
    const auto mode = state.range(0);
    document.modification->setProcessedAudioForRegion("take:0", full, kRate, 0);
    std::atomic<bool> done { false };
    std::atomic<int> timesFound { 0 };
    std::atomic<double> longestBusySeconds { 0.0 };
    std::thread prober([&] {
        double busySince = -1.0, longest = 0.0;
        while (!done.load())
        {
            const juce::SpinLock::ScopedTryLockType tryLock(document.modification->getLock());
            const double now = juce::Time::getMillisecondCounterHiRes() * 0.001;
            if (!tryLock.isLocked())
            {
                if (busySince < 0.0)
                    busySince = now;
                longest = std::max(longest, now - busySince);
            }
            else
            {
                busySince = -1.0;
                timesFound.fetch_add(1);
            }
        }
        longestBusySeconds.store(longest);
    });
    bool useShorter = false;
    for (auto _ : state)
    {
        if (mode == 2)
        {
            state.PauseTiming();
            juce::AudioBuffer<float> slice(full);
            state.ResumeTiming();
            document.modification->setProcessedAudioForRegion("take:0", std::move(slice), kRate, 0);
        }
        else
        {
            useShorter = mode == 1 && !useShorter;
            document.modification->setProcessedAudioForRegion("take:0", useShorter ? shorter : full, kRate, 0);
        }
        // Untimed: the prober finds the lock free before the next filing, so holds never merge.
        state.PauseTiming();
        for (const int seen = timesFound.load(); timesFound.load() == seen;)
            std::this_thread::yield();
        state.ResumeTiming();
    }
    done.store(true);
    prober.join();
    const double longest = longestBusySeconds.load();
    state.counters["longest_hold_ms"] = longest * 1000.0;
    state.counters["blocks_falling_back"] = std::ceil(longest / (kBlock / 48000.0));
}
BENCHMARK(BM_AraFilingFiveMinutesOfProcessedAudio)->Arg(0)->Arg(1)->Arg(2)->ArgName("mode")->Unit(benchmark::kMillisecond);
} // namespace

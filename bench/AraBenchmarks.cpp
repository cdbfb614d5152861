// The ARA layer: storing and restoring a document archive with two 5-minute regions that hold
// their projects and processed audio ("bytes": archive size), and the region audio functions of
// the renderers per 512-sample block ("block_fraction": time spent as a fraction of the block's
// duration) at equal rates and with 48 kHz output over 44.1 kHz audio.

#include "ara/AraRegionAudio.h"
#include "ara/AraRegionProjects.h"
#include "ara/IAraProcessor.h"
#include "ara/VocalithAraFactory.h"
#include "ara/VocalithAudioModification.h"
#include "ara/VocalithDocumentController.h"
#include "engine/RealtimePitchProcessor.h"
#include "model/ProjectSerializer.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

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
            modification->setProcessedAudioForRegion(key, fiveMinuteRegion().audioData.waveform, kRate,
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
} // namespace

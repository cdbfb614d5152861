// Canvas analysis of an ARA region: a 10 s region placed at 0 s, 5 min and 30 min on the host's
// timeline, asked for through the document controller and analysed by the real processor with
// the default models (already loaded), until its project is filed with its archive. The region
// is analysed on a timeline from 0, so its place decides how much silence is analysed with it.
// "peak_MB": the process's peak resident size (VmHWM, reset through /proc/self/clear_refs) above
// its resident size before the request; "analysed_s": the seconds of audio analysed.

#include "ara/AraRegionKey.h"
#include "ara/VocalithAraFactory.h"
#include "ara/VocalithDocumentController.h"
#include "engine/EditorController.h"
#include "plugin/VocalithAudioProcessor.h"
#include "support/MessageLoop.h"

#include "PeakMemory.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>

namespace
{
constexpr double kRate = 44100.0;
constexpr double kRegionSeconds = 10.0;
constexpr int kAnalysisTimeoutMs = 60 * 60 * 1000;
// The whole takes the host-thread benchmarks read from: 10 minutes at 48 kHz, a few requests each
// (every one reads and analyses).
constexpr double kLongTakeRate = 48000.0;
void onLongTake(benchmark::internal::Benchmark* b)
{
    b->ArgName("minutes")->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
}

// A voice-like tone: 220 Hz with a slow vibrato.
juce::AudioBuffer<float> voice(double seconds, double rate)
{
    const int samples = static_cast<int>(seconds * rate);
    juce::AudioBuffer<float> b(1, samples);
    auto* d = b.getWritePointer(0);
    for (int i = 0; i < samples; ++i)
    {
        const double t = i / rate;
        d[i] = static_cast<float>(0.3 * std::sin(2.0 * juce::MathConstants<double>::pi * (220.0 * t + 2.0 * std::sin(2.0 * t))));
    }
    return b;
}

// One document with one source (10 s at 44.1 kHz unless said), bound to a real processor; each
// analysis gets a fresh region (the previous one is removed with its project), so every request
// analyses.
struct CanvasDocument
{
    explicit CanvasDocument(double rate = kRate, double seconds = kRegionSeconds)
    {
        juce::MessageManager::getInstance();
        processor = std::make_unique<VocalithAudioProcessor>();
        processor->bindToARA(library, true, true, true);
        message_loop::drain();
        ara::AudioSourceProperties properties;
        properties.persistentID = "voice";
        properties.sampleRate = rate;
        properties.channelCount = 1;
        properties.samples = std::make_shared<const juce::AudioBuffer<float>>(voice(seconds, rate));
        properties.sampleCount = properties.samples->getNumSamples();
        auto* source = library.createAudioSource(std::move(properties));
        library.enableAudioSourceSamplesAccess(source, true);
        modification = library.createAudioModification(source, "take");
        sequence = library.createRegionSequence("track");
    }
    ~CanvasDocument()
    {
        processor.reset(); // the plug-in goes before its document
    }

    VocalithDocumentController& controller()
    {
        return *ara::ARADocumentControllerSpecialisation::getSpecialisedDocumentController<VocalithDocumentController>(&library);
    }

    // Places a fresh region at `startSeconds`; returns its key.
    juce::String placeRegion(double startSeconds, double seconds = kRegionSeconds)
    {
        if (region != nullptr)
            library.destroyPlaybackRegion(region);
        region = library.createPlaybackRegion(modification, sequence, { 0.0, seconds, startSeconds, seconds });
        message_loop::drain();
        return vocalithRegionKey(region);
    }

    bool analyse()
    {
        controller().requestRegionCanvasAnalysis(region);
        return analysisEnds();
    }
    // A 1 s region in place of the last, analysed to its end: it supersedes what ran.
    bool analyseShortRegion()
    {
        placeRegion(0.0, 1.0);
        return analyse();
    }
    bool analysisEnds()
    {
        return message_loop::pumpUntil([this] { return !processor->isAraCanvasAnalysisRunning(); }, kAnalysisTimeoutMs);
    }

    ara::ARAFactory factory = VocalithAraFactory::create();
    ara::ARADocumentController library { factory };
    std::unique_ptr<VocalithAudioProcessor> processor;
    ara::ARAAudioModification* modification = nullptr;
    ara::ARARegionSequence* sequence = nullptr;
    ara::ARAPlaybackRegion* region = nullptr;
};

void BM_AraCanvasAnalysis(benchmark::State& state)
{
    const double startSeconds = static_cast<double>(state.range(0));
    CanvasDocument document;
    // The first analysis loads the models.
    document.placeRegion(0.0);
    if (!document.analyse())
        return state.SkipWithError("warm-up analysis did not end");

    long peak = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        const auto key = document.placeRegion(startSeconds);
        bench::resetPeakResident();
        const long before = bench::statusKilobytes("VmRSS:");
        state.ResumeTiming();

        if (!document.analyse() || !document.processor->getAraRegions().hasProject(key))
            return state.SkipWithError("analysis did not file a project");

        state.PauseTiming();
        peak = std::max(peak, bench::statusKilobytes("VmHWM:") - before);
        state.ResumeTiming();
    }
    state.counters["peak_MB"] = static_cast<double>(peak) / 1024.0;
    state.counters["analysed_s"] = startSeconds + kRegionSeconds;
}
BENCHMARK(BM_AraCanvasAnalysis)
    ->ArgName("start_s")
    ->Arg(0)
    ->Arg(300)
    ->Arg(1800)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();
} // namespace

namespace
{
// The host's part of starting a region's analysis: the document controller's request, on the
// host's thread, for a region of a whole take of `minutes` at 48 kHz (what the host's GUI waits
// for). The analysis it starts is then superseded by a 1 s region's and that by another, awaited
// outside the timing, so each request starts with no analysis running.
// "region_MB": the region's samples.
void BM_AraRegionAnalysisStartOnHostThread(benchmark::State& state)
{
    const double seconds = 60.0 * static_cast<double>(state.range(0));
    CanvasDocument document(kLongTakeRate, seconds);
    if (!document.analyseShortRegion())
        return state.SkipWithError("warm-up analysis did not end");

    for (auto _ : state)
    {
        state.PauseTiming();
        document.placeRegion(0.0, seconds);
        state.ResumeTiming();

        document.controller().requestRegionCanvasAnalysis(document.region);

        state.PauseTiming();
        if (!document.analyseShortRegion() || !document.analyseShortRegion())
            return state.SkipWithError("analysis did not end");
        state.ResumeTiming();
    }
    state.counters["region_MB"] = seconds * kLongTakeRate * sizeof(float) / (1024.0 * 1024.0);
}
BENCHMARK(BM_AraRegionAnalysisStartOnHostThread)->Apply(onLongTake);
} // namespace

namespace
{
// The host's part of switching quickly between two regions of a whole take of `minutes` at 48 kHz
// on two tracks: the first region's analysis is under way (its worker in the analysis), then the
// second, the first and the second again are asked for in a row, on the host's thread. Each
// request supersedes an analysis still running. The analyses are then superseded by two of a 1 s
// region and awaited outside the timing. "longest_ms": the longest of the three requests.
void BM_AraRegionSwitchOnHostThread(benchmark::State& state)
{
    const double seconds = 60.0 * static_cast<double>(state.range(0));
    CanvasDocument document(kLongTakeRate, seconds);
    if (!document.analyseShortRegion())
        return state.SkipWithError("warm-up analysis did not end");
    auto* regionController = document.processor->getAraRegionController();
    std::atomic<int> analysesBegun { 0 };
    regionController->setStepHook([&analysesBegun](const juce::String& step) {
        if (step == "analysis")
            ++analysesBegun;
    });
    auto* otherTrack = document.library.createRegionSequence("other track");

    double longest = 0.0;
    for (auto _ : state)
    {
        state.PauseTiming();
        document.placeRegion(0.0, seconds);
        auto* first = document.region;
        auto* second = document.library.createPlaybackRegion(document.modification, otherTrack,
                                                              { 0.0, seconds, 0.0, seconds });
        message_loop::drain();
        const int begun = analysesBegun.load();
        document.controller().requestRegionCanvasAnalysis(first);
        if (!message_loop::pumpUntil([&] { return analysesBegun.load() > begun; }, kAnalysisTimeoutMs))
            return state.SkipWithError("the first analysis never began");
        state.ResumeTiming();

        for (auto* region : { second, first, second })
        {
            const auto start = std::chrono::steady_clock::now();
            document.controller().requestRegionCanvasAnalysis(region);
            longest = std::max(longest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }

        state.PauseTiming();
        document.library.destroyPlaybackRegion(second);
        if (!document.analyseShortRegion() || !document.analyseShortRegion())
            return state.SkipWithError("analysis did not end");
        state.ResumeTiming();
    }
    regionController->setStepHook({});
    state.counters["longest_ms"] = longest;
}
BENCHMARK(BM_AraRegionSwitchOnHostThread)->Apply(onLongTake);
} // namespace

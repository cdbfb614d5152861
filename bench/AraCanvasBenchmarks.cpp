// Canvas analysis of an ARA region: a 10 s region placed at 0 s, 5 min and 30 min on the host's
// timeline, asked for through the document controller and analysed by the real processor with
// the default models (already loaded), until its project is filed with its archive. The region
// is analysed on a timeline from 0, so its place decides how much silence is analysed with it.
// "peak_MB": the process's peak resident size (VmHWM, reset through /proc/self/clear_refs) above
// its resident size before the request; "analysed_s": the seconds of audio analysed.

#include "ara/AraRegionKey.h"
#include "ara/VocalithAraFactory.h"
#include "ara/VocalithDocumentController.h"
#include "plugin/VocalithAudioProcessor.h"
#include "support/MessageLoop.h"

#include "PeakMemory.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>

namespace
{
constexpr double kRate = 44100.0;
constexpr double kRegionSeconds = 10.0;
constexpr int kAnalysisTimeoutMs = 60 * 60 * 1000;

// A voice-like tone: 220 Hz with a slow vibrato.
juce::AudioBuffer<float> voice(double seconds)
{
    const int samples = static_cast<int>(seconds * kRate);
    juce::AudioBuffer<float> b(1, samples);
    auto* d = b.getWritePointer(0);
    for (int i = 0; i < samples; ++i)
    {
        const double t = i / kRate;
        d[i] = static_cast<float>(0.3 * std::sin(2.0 * juce::MathConstants<double>::pi * (220.0 * t + 2.0 * std::sin(2.0 * t))));
    }
    return b;
}

// One document with one 10 s source, bound to a real processor; each analysis gets a fresh
// region (the previous one is removed with its project), so every request analyses.
struct CanvasDocument
{
    CanvasDocument()
    {
        juce::MessageManager::getInstance();
        processor = std::make_unique<VocalithAudioProcessor>();
        processor->bindToARA(library, true, true, true);
        message_loop::drain();
        ara::AudioSourceProperties properties;
        properties.persistentID = "voice";
        properties.sampleRate = kRate;
        properties.channelCount = 1;
        properties.sampleCount = static_cast<int64_t>(kRegionSeconds * kRate);
        properties.samples = std::make_shared<const juce::AudioBuffer<float>>(voice(kRegionSeconds));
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
    juce::String placeRegion(double startSeconds)
    {
        if (region != nullptr)
            library.destroyPlaybackRegion(region);
        region = library.createPlaybackRegion(modification, sequence, { 0.0, kRegionSeconds, startSeconds, kRegionSeconds });
        message_loop::drain();
        return vocalithRegionKey(region);
    }

    bool analyse()
    {
        controller().requestRegionCanvasAnalysis(region);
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

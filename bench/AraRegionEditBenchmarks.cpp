// One edit of an ARA region's project in the plug-in, with the view open on a 5- or 10-minute
// region: a note is raised and the view reports the change, waiting for its render (rendered 0)
// or needing none (1: the region's processed audio is filed then). Measured: the message thread's part
// of the report (wall time, the edit's own copy included), and how long the host's store waits
// right after it ("store_ms": the region's archive written then, or found written). Also the
// filing of a rendered 10-minute region's processed audio as a render landing does it: the
// caller's part, sliced and filed by the caller (0) or handed to the modification's writer (1).

#include "ara/AraRegionKey.h"
#include "ara/AraRegionRenderMath.h"
#include "ara/VocalithAraFactory.h"
#include "ara/VocalithAudioModification.h"
#include "plugin/PluginTestSupport.h"
#include "support/MessageLoop.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

namespace
{
constexpr int kRate = 44100;

// A region's project as analysis and a few renders leave it: played and original audio, curves,
// mel frames and a note about every half second, every tenth one with its clips.
Project regionTake(int minutes)
{
    const int samples = minutes * 60 * kRate;
    const int frames = samples / 512 + 1;
    Project p;
    auto& a = p.audioData;
    a.sampleRate = kRate;
    a.waveform.setSize(1, samples);
    a.waveform.forEachWritablePiece(0, 0, samples, [](float* x, int64_t at, int n) {
        for (int k = 0; k < n; ++k)
            x[k] = 0.5f * std::sin(static_cast<float>(at + k) * 0.0314f);
    });
    a.originalWaveform = a.waveform;
    a.f0.assign(static_cast<size_t>(frames), 220.0f);
    a.baseF0 = a.f0;
    a.basePitch.assign(static_cast<size_t>(frames), 57.0f);
    a.deltaPitch.assign(static_cast<size_t>(frames), 0.0f);
    a.voicedMask.assign(static_cast<size_t>(frames), true);
    a.melSpectrogram.edit().assign(static_cast<size_t>(frames), std::vector<float>(128, -4.0f));
    for (int start = 0, i = 0; start + 40 <= frames; start += 45, ++i)
    {
        Note note(start, start + 40, 57.0f + static_cast<float>(i % 12));
        if (i % 10 == 0)
        {
            note.srcClipWaveform.assign(40 * 512, 0.25f);
            note.synthWaveform.assign(40 * 512 + 1024, 0.25f);
        }
        p.addNote(std::move(note));
    }
    return p;
}

// The modification of a take of `seconds` at kRate.
VocalithAudioModification* takeModification(ara::ARADocumentController& library, double seconds)
{
    ara::AudioSourceProperties source;
    source.persistentID = "take";
    source.sampleRate = kRate;
    source.sampleCount = static_cast<juce::int64>(seconds * kRate);
    return dynamic_cast<VocalithAudioModification*>(library.createAudioModification(library.createAudioSource(source), "take-m"));
}

void BM_AraRegionEdit(benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const int minutes = static_cast<int>(state.range(0));
    const bool rendered = state.range(1) != 0;
    const double seconds = minutes * 60.0;

    const auto factory = VocalithAraFactory::create();
    ara::ARADocumentController library(factory);
    auto* modification = takeModification(library, seconds);
    auto* region = library.createPlaybackRegion(modification, library.createRegionSequence("track"),
                                                { 0.0, seconds, 0.0, seconds });

    auto processor = std::unique_ptr<VocalithAudioProcessor>(dynamic_cast<VocalithAudioProcessor*>(createPluginFilter()));
    processor->bindToARA(library, true, true, true);
    message_loop::drain();
    plugin_test::FakeMainView view;
    processor->setMainComponent(&view);
    message_loop::drain();
    processor->getAraRegions().put(vocalithRegionKey(region), regionTake(minutes));
    processor->switchActiveAraRegion(*region);
    if (view.getProject() == nullptr || !processor->getAraRegions().activeHasProject)
    {
        processor->setMainComponent(nullptr);
        state.SkipWithError("the region's project is not shown");
        return;
    }

    const auto filter = library.makeStoreFilter({ modification });
    juce::MemoryBlock stored;
    double storeSeconds = 0.0;
    int edits = 0;
    for (auto _ : state)
    {
        auto& project = *view.getProject();
        auto& note = project.notes[static_cast<size_t>(++edits * 7) % project.notes.size()];
        note.setPitchOffset(static_cast<float>(edits % 5 + 1));
        note.dirty = !rendered;

        const auto start = std::chrono::steady_clock::now();
        processor->updateProjectStateFromEditor(project);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

        const auto storeStart = std::chrono::steady_clock::now();
        if (!library.storeObjectsToArchive(stored, &filter))
            state.SkipWithError("store failed");
        storeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - storeStart).count();
        message_loop::drain();
    }
    processor->setMainComponent(nullptr);
    state.counters["store_ms"] = edits > 0 ? 1000.0 * storeSeconds / edits : 0.0;
    state.counters["stored_MB"] = static_cast<double>(stored.getSize()) / 1.0e6;
}

void BM_AraRenderLanding(benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const bool onWriter = state.range(0) != 0;
    constexpr int minutes = 10;
    const double seconds = minutes * 60.0;
    const auto factory = VocalithAraFactory::create();
    ara::ARADocumentController library(factory);
    auto* modification = takeModification(library, seconds);
    const auto rendered = std::make_shared<const Project>(regionTake(minutes));
    const AraRegionRenderMath::SampleRanges changed { { 0, kRate } };

    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        const auto& waveform = rendered->audioData.waveform;
        if (onWriter)
            modification->fileProcessedAudioForRegion("take-m:0", [rendered, seconds, changed](auto earlier) {
                auto record = std::make_shared<VocalithAudioModification::ProcessedRegionData>();
                record->audio = AraRegionRenderMath::copyTimelineSlice(rendered->audioData.waveform, kRate, 0.0, seconds);
                if (earlier != nullptr)
                    AraRegionRenderMath::preserveProcessedAudioOutsideRanges(record->audio, kRate, 0, earlier->audio,
                                                                             kRate, 0, kRate, changed);
                record->sampleRate = kRate;
                return std::shared_ptr<const VocalithAudioModification::ProcessedRegionData>(std::move(record));
            });
        else
        {
            auto slice = AraRegionRenderMath::copyTimelineSlice(waveform, kRate, 0.0, seconds);
            if (const auto earlier = modification->findProcessedAudio("take-m:0"))
                AraRegionRenderMath::preserveProcessedAudioOutsideRanges(slice, kRate, 0, earlier->audio, kRate, 0,
                                                                         kRate, changed);
            modification->setProcessedAudioForRegion("take-m:0", std::move(slice), kRate, 0);
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        modification->waitForArchiveWrites();
        message_loop::drain();
    }
}
BENCHMARK(BM_AraRenderLanding)->Arg(0)->Arg(1)->ArgNames({ "on_writer" })->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK(BM_AraRegionEdit)->Args({ 5, 0 })->Args({ 10, 0 })->Args({ 10, 1 })->ArgNames({ "minutes", "rendered" })->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
} // namespace

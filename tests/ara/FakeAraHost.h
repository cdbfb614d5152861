/*
 * Lets a test act as a DAW: it builds a document object by object, binds a processor to it, then
 * stores and restores it through archives held in memory. FakeAraHost calls go to the library's
 * document controller, which owns the objects; the raw pointers handed back to tests do not. A
 * test binds either the small FakeAraProcessor, which records what the controller gives it, or the
 * real processor through playingProcessor. Both have to be destroyed before the host, because they
 * hold on to its controller. Sources come first, then modifications and sequences, then the
 * regions that need both.
 */
#pragma once

// A fake ARA host for tests: drives our document controller through the stand-in library in ARA
// order (sources, sample access, modifications, sequences, regions, property updates, removals,
// stores and restores with and without filters), plus a small processor standing in for the
// plug-in's (region-project store, realtime player, persistent project as plain bytes).

#include "ara/AraRegionKey.h"
#include "ara/AraRegionProjects.h"
#include "ara/AraRegionRead.h"
#include "ara/IAraProcessor.h"
#include "ara/VocalithAraFactory.h"
#include "ara/VocalithAudioModification.h"
#include "ara/VocalithDocumentController.h"
#include "ara/VocalithPlaybackRenderer.h"
#include "engine/RealtimePitchProcessor.h"
#include "model/ProjectSerializer.h"
#include "plugin/VocalithAudioProcessor.h"
#include "support/MessageLoop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ara_test
{
// Declared ahead of its definition because regionProject serialises through it.
inline juce::MemoryBlock archiveOf(const Project& project);

// A region project a restore accepts: audio, original audio, an F0 curve and notes inside it.
// Returned as an archive reads it back, so archives of it compare byte for byte.
inline Project regionProject(int frames, float firstNote, int sampleCount = 2048)
{
    Project p;
    p.name = "region " + juce::String(firstNote);
    // The curve length comes from frames and the audio length from sampleCount; nothing here ties
    // the two together, so a caller that needs them to agree has to pass matching values.
    p.audioData.f0.assign(static_cast<size_t>(frames), 220.0f);
    p.audioData.waveform.setSize(1, sampleCount);
    p.audioData.originalWaveform.setSize(1, sampleCount);
    for (int i = 0; i < sampleCount; ++i)
    {
        // firstNote scales the phase step, so projects made with different notes also carry
        // different audio and can be told apart by their samples.
        const float v = 0.25f * std::sin(0.01f * static_cast<float>(i) * firstNote);
        p.audioData.waveform.setSample(0, i, v);
        p.audioData.originalWaveform.setSample(0, i, v);
    }
    // The two notes meet at frames / 2 in integer division, so 5 frames give 0 to 2 and 2 to 5.
    // With fewer than 2 frames the first note would be empty.
    p.notes.emplace_back(0, frames / 2, firstNote);
    p.notes.emplace_back(frames / 2, frames, firstNote + 2.0f);
    // Ids are given before serialising, so the archive and the project read back from it already
    // carry them.
    p.assignMissingNoteIds();
    Project read;
    const auto bytes = archiveOf(p);
    EXPECT_TRUE(ProjectSerializer::fromBinaryArchive(read, bytes.getData(), bytes.getSize()));
    return read;
}

// A failed write is recorded as a test failure but does not stop the test, so the caller still
// gets the block, whatever it holds.
inline juce::MemoryBlock archiveOf(const Project& project)
{
    juce::MemoryBlock block;
    EXPECT_TRUE(ProjectSerializer::toBinaryArchive(project, block));
    return block;
}

// Each sample tells its own position: with the default scale, channel 0 holds 0.5 at sample 32768
// and channel 1 holds 1.5. The scale is a power of two, so these values are exact in float. From
// 65536 samples on the channels overlap, as channel 0 then reaches 1.0, the value channel 1 starts
// with.
inline juce::AudioBuffer<float> ramp(int channels, int samples, float scale = 1.0f / 65536.0f)
{
    juce::AudioBuffer<float> b(channels, samples);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            b.setSample(c, i, scale * static_cast<float>(i) + static_cast<float>(c));
    return b;
}

class FakeAraProcessor : public IAraProcessor
{
public:
    // Unbinds as the plug-in's processor does before it goes (declare it after its host).
    ~FakeAraProcessor() override
    {
        // Only the current owner unbinds: if another processor was bound to the controller since,
        // its binding and callbacks stay as they are.
        if (controller != nullptr && controller->getOwningProcessor() == this)
        {
            controller->boundRealtimeProcessor = nullptr;
            controller->setOwningProcessor(nullptr);
            controller->setPersistenceCallbacks({}, {});
        }
    }

    AraRegionProjects& getAraRegionProjects() override { return store; }
    RealtimePitchProcessor& getAraRealtimeProcessor() override { return realtime; }
    bool storePersistentProjectForAra(juce::MemoryBlock& out) const override
    {
        // JUCE copies an empty block with memcpy from null: none is only cleared.
        if (persistent.isEmpty())
            out.reset();
        else
            out = persistent;
        // An empty state reports false, so a test that wants something stored has to fill
        // persistent first.
        return !out.isEmpty();
    }
    bool restorePersistentProjectFromAra(const void* data, size_t size) override
    {
        // The bytes are recorded and taken over before the answer is given, so with acceptRestores
        // false a test can still see what was offered.
        restoredStates.emplace_back(data, size);
        persistent.replaceAll(data, size);
        return acceptRestores;
    }
    void updateActiveAraRegionProperties(ara::ARAPlaybackRegion* region) override
    {
        if (region != nullptr)
            store.updateActiveRegionProperties(*region, nullptr, controller, nullptr);
    }
    bool restoredAraProjectAppearsToCover(double, double) const override { return restoredProjectCovers; }
    // Reads what was handed over at once, as the processor's worker would.
    void analyzeAraRegionForCanvas(const juce::String& key, VocalithAudioModification* modification,
                                   double timelineStartSeconds, std::shared_ptr<AraRegionRead> read) override
    {
        auto audio = read->read();
        // A read that yields nothing is still recorded, with an empty buffer, so tests can count
        // requests as well as inspect their audio.
        canvasAnalyses.push_back({ key, modification, timelineStartSeconds, read->getBufferStartSeconds(),
                                   audio.value_or(juce::AudioBuffer<float>()), read->getSampleRate() });
    }

    // What the controller handed over for analysis.
    struct CanvasAnalysis
    {
        juce::String key;
        // Not owned: it dangles once the host removes the modification, so compare or use it
        // before then.
        VocalithAudioModification* modification;
        double timelineStartSeconds;
        double bufferStartSeconds;
        juce::AudioBuffer<float> audio;
        double sampleRate;
    };

    AraRegionProjects store;
    RealtimePitchProcessor realtime;
    juce::MemoryBlock persistent;
    std::vector<juce::MemoryBlock> restoredStates;
    bool acceptRestores = true;
    bool restoredProjectCovers = false;
    std::vector<CanvasAnalysis> canvasAnalyses;
    // Set by FakeAraHost::bind and not owned; while it is null the destructor has nothing to undo.
    VocalithDocumentController* controller = nullptr;
};

class FakeAraHost
{
public:
    explicit FakeAraHost(bool withPlaybackController = true)
        : factory(VocalithAraFactory::create()), library(std::make_unique<ara::ARADocumentController>(factory, withPlaybackController))
    {
    }

    VocalithDocumentController& controller()
    {
        return *ara::ARADocumentControllerSpecialisation::getSpecialisedDocumentController<VocalithDocumentController>(
            library.get());
    }
    ara::ARADocumentController& lib() { return *library; }

    // The processor needs the controller pointer for its own unbinding, so binding by
    // setOwningProcessor alone would leave the controller pointing at a destroyed processor.
    void bind(FakeAraProcessor& processor)
    {
        processor.controller = &controller();
        controller().setOwningProcessor(&processor);
    }

    // `beforeEachRead` runs in the host's reader before each read, on the reading thread.
    ara::ARAAudioSource* addSource(const std::string& id, double rate, const juce::AudioBuffer<float>& samples,
                                   bool enableAccess = true, std::function<void()> beforeEachRead = {})
    {
        ara::AudioSourceProperties p;
        p.beforeEachRead = std::move(beforeEachRead);
        p.persistentID = id;
        p.sampleRate = rate;
        p.channelCount = samples.getNumChannels();
        p.sampleCount = samples.getNumSamples();
        // The samples are copied into shared storage, so the caller's buffer may go away while the
        // source is still being read.
        p.samples = std::make_shared<const juce::AudioBuffer<float>>(samples);
        auto* source = library->createAudioSource(std::move(p));
        if (enableAccess)
            library->enableAudioSourceSamplesAccess(source, true);
        return source;
    }

    VocalithAudioModification* addModification(ara::ARAAudioSource* source, const std::string& id,
                                                const ara::ARAAudioModification* clone = nullptr)
    {
        // The cast gives null if the library made some other kind of modification.
        return dynamic_cast<VocalithAudioModification*>(library->createAudioModification(source, id, clone));
    }

    void removeModification(ara::ARAAudioModification* modification) { library->destroyAudioModification(modification); }

    ara::ARARegionSequence* addSequence(const std::string& name = "track") { return library->createRegionSequence(name); }

    ara::ARAPlaybackRegion* addRegion(ara::ARAAudioModification* modification, ara::ARARegionSequence* sequence,
                                      double startInPlayback, double duration, double startInModification = 0.0)
    {
        // The same duration is used on both sides, so a region is never stretched: start 5,
        // duration 3 gives { 0, 3, 5, 3 }.
        return library->createPlaybackRegion(modification, sequence,
                                             { startInModification, duration, startInPlayback, duration });
    }

    // Replaces all four values. Leaving out startInModification puts it back to 0, so pass it
    // again when moving a region that starts later in its modification.
    void moveRegion(ara::ARAPlaybackRegion* region, double startInPlayback, double duration, double startInModification = 0.0)
    {
        library->updatePlaybackRegionProperties(region, { startInModification, duration, startInPlayback, duration });
    }

    void removeRegion(ara::ARAPlaybackRegion* region) { library->destroyPlaybackRegion(region); }

    juce::MemoryBlock store(std::vector<ara::ARAAudioModification*> modifications, bool* ok = nullptr)
    {
        juce::MemoryBlock archive;
        const auto filter = library->makeStoreFilter(std::move(modifications));
        const bool stored = library->storeObjectsToArchive(archive, &filter);
        // With ok the caller judges the result and may expect a failure; without it a failed store
        // fails the test.
        if (ok != nullptr)
            *ok = stored;
        else
            EXPECT_TRUE(stored);
        return archive;
    }

    juce::MemoryBlock storeWholeDocument()
    {
        juce::MemoryBlock archive;
        EXPECT_TRUE(library->storeObjectsToArchive(archive));
        return archive;
    }

    // The result is returned unchecked, so a test can also expect a restore to be refused.
    bool restore(const juce::MemoryBlock& archive) { return library->restoreObjectsFromArchive(archive); }
    bool restore(const juce::MemoryBlock& archive, std::map<std::string, std::string> idMap)
    {
        const auto filter = library->makeRestoreFilter(std::move(idMap));
        return library->restoreObjectsFromArchive(archive, &filter);
    }

    // The real processor bound to this document and playing `region` under `playHead`, prepared
    // for `rate` and `blockSize` as a host prepares it before playing.
    std::unique_ptr<VocalithAudioProcessor> playingProcessor(ara::ARAPlaybackRegion* region, juce::AudioPlayHead& playHead,
                                                            double rate, int blockSize)
    {
        auto processor = std::make_unique<VocalithAudioProcessor>();
        // Binding comes first because the playback renderer fetched on the next line belongs to
        // that binding. The region is added before prepareToPlay, as a host would have it in place
        // before playing.
        processor->bindToARA(*library, true, true, true);
        processor->getPlaybackRenderer<VocalithPlaybackRenderer>()->addPlaybackRegion(region);
        // Only the address is kept, so the play head has to outlive the processor or be cleared
        // with setPlayHead(nullptr) first.
        processor->setPlayHead(&playHead);
        processor->prepareToPlay(rate, blockSize);
        message_loop::drain();
        return processor;
    }

private:
    // Declared before library, whose constructor takes it: members are built in this order and
    // destroyed in reverse.
    ara::ARAFactory factory;
    std::unique_ptr<ara::ARADocumentController> library;
};
} // namespace ara_test

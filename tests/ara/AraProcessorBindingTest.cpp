// The plug-in processor bound to an ARA document of the fake host: the binding itself, the base
// project through the processor's saved project, unbinding when the processor goes, the active
// region's follow-up with a view, and edited audio filed with the document's regions when the
// edited project is the processor's own.

#include "FakeAraHost.h"
#include "ara/AraCanvasAnalysis.h"
#include "model/ProjectTimelineMove.h"
#include "plugin/PluginTestSupport.h"
#include "support/MessageLoop.h"

#include <gtest/gtest.h>

#include <atomic>

#include <cmath>
#include <vector>

using namespace ara_test;

namespace
{
// JUCE is up before a processor starts its timers and posts its first message, and goes down
// after the test: messages posted before a message manager exists are dropped, so a wait for
// one would only end at its deadline.
class AraProcessorBinding : public ::testing::Test
{
    juce::ScopedJuceInitialiser_GUI gui;
};

// A processor bound to the host's document with the playback and editor roles.
std::unique_ptr<VocalithAudioProcessor> boundProcessor(FakeAraHost& host)
{
    auto processor = std::make_unique<VocalithAudioProcessor>();
    processor->bindToARA(host.lib(), true, true, true);
    message_loop::drain();
    return processor;
}

// The view shown by the processor, holding an analysed take of 2 s that is region "m:0"'s project.
void showRegionProject(VocalithAudioProcessor& processor, plugin_test::FakeMainView& view)
{
    processor.setMainComponent(&view);
    message_loop::drain();
    ASSERT_TRUE(view.restoreProjectSnapshot(plugin_test::makeAnalysedProject(2.0)));
    auto& regions = processor.getAraRegions();
    regions.setActiveKey("m:0");
    regions.activeHasProject = true;
}

// A project at 1000 Hz (so seconds map to round sample counts) whose notes hold synthesized clips
// where `synthesized` says.
Project editedProject(float level, std::vector<std::pair<int, int>> synthesizedNotes, int seconds = 10)
{
    Project p = plugin_test::makeAnalysedProject(seconds, 1000, 0.0f);
    for (int i = 0; i < p.audioData.waveform.getNumSamples(); ++i)
        p.audioData.waveform.setSample(0, i, level * static_cast<float>(i));
    for (const auto& [start, end] : synthesizedNotes)
    {
        Note& note = p.addNote(Note(start, end, 60.0f));
        note.synthWaveform.assign(16, 0.5f);
    }
    return p;
}
} // namespace

TEST_F(AraProcessorBinding, BindingConnectsTheControllerAndDeliversParkedProjects)
{
    FakeAraHost host;
    auto* seq = host.addSequence();
    auto* m = host.addModification(host.addSource("s", 44100.0, ramp(1, 44100)), "m");
    host.addRegion(m, seq, 0.0, 1.0);

    // An archive with a base project and one region project, restored before any processor binds.
    const Project base = plugin_test::makeAnalysedProject(1.0);
    FakeAraHost source;
    FakeAraProcessor sourceProcessor;
    source.bind(sourceProcessor);
    auto* sm = source.addModification(source.addSource("s", 44100.0, ramp(1, 44100)), "m");
    source.addRegion(sm, source.addSequence(), 0.0, 1.0);
    sourceProcessor.persistent = plugin_test::archiveOf(base);
    sourceProcessor.store.put("m:0", regionProject(12, 60.0f));
    ASSERT_TRUE(host.restore(source.store({ sm })));
    ASSERT_FALSE(host.controller().getPendingProjectState().isEmpty());
    ASSERT_EQ(host.controller().getPendingRegionProjects().size(), 1u);

    auto processor = boundProcessor(host);
    auto& dc = host.controller();
    // The override runs JUCE's own checks of the roles first.
    EXPECT_TRUE(processor->didBindToARABaseRan());
    // Each role knows its document controller from its construction on.
    EXPECT_EQ(processor->getPlaybackRenderer()->getDocumentController(), &host.lib());
    EXPECT_EQ(processor->getEditorRenderer()->getDocumentController(), &host.lib());
    EXPECT_EQ(processor->getEditorView()->getDocumentController(), &host.lib());
    EXPECT_EQ(processor->araDocumentController.load(), &dc);
    EXPECT_EQ(dc.getOwningProcessor(), static_cast<IAraProcessor*>(processor.get()));
    EXPECT_EQ(dc.boundRealtimeProcessor, &processor->getRealtimeProcessor());
    EXPECT_TRUE(dc.getPendingRegionProjects().empty());
    EXPECT_TRUE(processor->getAraRegions().hasProject("m:0"));
    EXPECT_TRUE(dc.getPendingProjectState().isEmpty());
    message_loop::pumpUntil([&] { return processor->getRestoredProject() != nullptr; });
    ASSERT_NE(processor->getRestoredProject(), nullptr);
    EXPECT_EQ(processor->getRestoredProject()->audioData.waveform.getNumSamples(), 44100);

    // The store's base project is the processor's persistent project.
    juce::MemoryBlock persistent;
    ASSERT_TRUE(processor->serializePersistentProjectState(persistent));
    const auto archive = host.store({ m });
    ASSERT_GT(archive.getSize(), persistent.getSize() + 20);
    EXPECT_EQ(std::memcmp(static_cast<const char*>(archive.getData()) + 20, persistent.getData(), persistent.getSize()), 0);

    // The processor unbinds itself before it goes.
    processor.reset();
    EXPECT_EQ(dc.getOwningProcessor(), nullptr);
    EXPECT_EQ(dc.boundRealtimeProcessor, nullptr);
}

TEST_F(AraProcessorBinding, AMovedActiveRegionMovesTheViewsProject)
{
    FakeAraHost host;
    auto* seq = host.addSequence();
    auto* m = host.addModification(host.addSource("s", 44100.0, ramp(1, 441000)), "m");
    auto* region = host.addRegion(m, seq, 1.0, 2.0);
    auto processor = boundProcessor(host);

    plugin_test::FakeMainView view;
    ASSERT_NO_FATAL_FAILURE(showRegionProject(*processor, view));
    auto& regions = processor->getAraRegions();

    host.moveRegion(region, 5.0, 2.0);
    ASSERT_NE(view.getProject(), nullptr);
    EXPECT_EQ(view.getProject()->audioData.timelineOffsetSeconds, 5.0);
    ASSERT_EQ(view.getProject()->audioData.playbackRegionRanges.size(), 1u);
    EXPECT_EQ(view.getProject()->audioData.playbackRegionRanges[0], std::make_pair(5.0, 7.0));
    ASSERT_TRUE(regions.hasProject("m:0"));
    EXPECT_EQ(regions.find("m:0")->audioData.timelineOffsetSeconds, 5.0);
    // The host hears that the document's samples changed.
    EXPECT_FALSE(m->getContentChangeNotifications().empty());

    processor->setMainComponent(nullptr);
}

// The host calls the document hooks from functions that may not throw: a move the view cannot
// follow (50,000 s does not fit a take's sample count) leaves the view's project as it was.
TEST_F(AraProcessorBinding, AMoveTheViewCannotFollowThrowsNothingIntoTheHost)
{
    // Moves its project as the real view does, which throws when the take cannot be moved.
    struct MovingView : plugin_test::FakeMainView
    {
        void updateHostAudioTimelineOffset(double seconds) override
        {
            if (auto* project = getProject())
                ProjectTimelineMove::moveTo(*project, seconds);
        }
    };
    FakeAraHost host;
    auto* seq = host.addSequence();
    auto* m = host.addModification(host.addSource("s", 44100.0, ramp(1, 441000)), "m");
    auto* region = host.addRegion(m, seq, 1.0, 2.0);
    auto processor = boundProcessor(host);

    MovingView view;
    ASSERT_NO_FATAL_FAILURE(showRegionProject(*processor, view));

    host.moveRegion(region, 50000.0, 2.0);
    ASSERT_NE(view.getProject(), nullptr);
    EXPECT_EQ(view.getProject()->audioData.timelineOffsetSeconds, 0.0);
    EXPECT_EQ(view.getProject()->audioData.waveform.getNumSamples(), 88200);

    processor->setMainComponent(nullptr);
}

// A region moved after its analysis so far that its project would end past what a region project
// may hold (its audio is padded from time 0) is refused as at its analysis: the editor says so,
// the project stays where it was and no longer counts as the region's (nothing grows to the new
// place), and the region plays what it played. Moved to end at the limit, the project follows.
TEST_F(AraProcessorBinding, ARegionMovedTooFarOnTheTimelineIsRefusedWithAMessage)
{
    struct MovingView : plugin_test::FakeMainView
    {
        void updateHostAudioTimelineOffset(double seconds) override
        {
            if (auto* project = getProject())
                ProjectTimelineMove::moveTo(*project, seconds);
        }
    };
    struct Case
    {
        const char* name;
        double movedTo;
        bool whileActive; // else moved while another region is shown, and selected afterwards
        bool refused;
    };
    const double limit = AraCanvasAnalysis::maxTimelineSeconds;
    const Case cases[] = {
        { "shown, moved to end at the limit", limit - 2.0, true, false },
        { "shown, moved to end past the limit", limit - 1.0, true, true },
        { "moved past the limit, then selected", limit + 60.0, false, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeAraHost host;
        auto* seq = host.addSequence();
        auto* m = host.addModification(host.addSource("s", 1000.0, ramp(1, 20000)), "m");
        auto* moved = host.addRegion(m, seq, 1.0, 2.0);
        auto* other = host.addRegion(m, seq, 5.0, 2.0);
        auto processor = boundProcessor(host);
        auto& regions = processor->getAraRegions();

        // Each region's project, at 1000 Hz so that a move costs little, and its processed audio.
        for (const auto& [key, start] : { std::make_pair("m:0", 1.0), std::make_pair("m:1", 5.0) })
        {
            Project project = plugin_test::makeAnalysedProject(start + 2.0, 1000);
            AraRegionProjects::placeOnSpan(project, start, start + 2.0);
            regions.put(key, project);
            m->setProcessedAudioForRegion(key, plugin_test::constantBuffer(1, 2000, 0.5f), 1000.0, 0);
        }
        MovingView view;
        processor->setMainComponent(&view);
        message_loop::drain();
        processor->switchActiveAraRegion(c.whileActive ? *moved : *other);
        ASSERT_TRUE(regions.activeHasProject);

        host.moveRegion(moved, c.movedTo, 2.0);
        if (! c.whileActive)
            processor->switchActiveAraRegion(*moved);

        EXPECT_EQ(regions.getActiveKey(), "m:0");
        ASSERT_NE(view.getProject(), nullptr);
        const double shownAt = view.getProject()->audioData.timelineOffsetSeconds;
        if (c.refused)
        {
            EXPECT_EQ(view.alerts.joinIntoString(" / "), "Region too far on the timeline");
            EXPECT_FALSE(regions.activeHasProject);
            EXPECT_DOUBLE_EQ(shownAt, c.whileActive ? 1.0 : 5.0);
            EXPECT_LE(view.getProject()->audioData.waveform.getNumSamples(), 7000);
            EXPECT_DOUBLE_EQ(regions.find("m:0")->audioData.timelineOffsetSeconds, 1.0);
        }
        else
        {
            EXPECT_EQ(view.alerts.joinIntoString(" / "), "");
            EXPECT_TRUE(regions.activeHasProject);
            EXPECT_DOUBLE_EQ(shownAt, c.movedTo);
            EXPECT_DOUBLE_EQ(regions.find("m:0")->audioData.timelineOffsetSeconds, c.movedTo);
        }
        EXPECT_TRUE(m->hasProcessedAudioForRegion("m:0"));
        processor->setMainComponent(nullptr);
    }
}

TEST_F(AraProcessorBinding, EditedAudioIsFiledWithTheRegionsItTouchesOutsideARegionProject)
{
    FakeAraHost host;
    auto* seq = host.addSequence();
    auto* source = host.addSource("s", 1000.0, ramp(1, 10000));
    auto* m = host.addModification(source, "m");
    // The first region added is the one followed; the filter then takes only it.
    auto* region = host.addRegion(m, seq, 2.0005, 3.0, 0.5);
    auto processor = boundProcessor(host);

    // The slice of the take is made on the modification's writer, not on the message thread.
    std::atomic<int> filingsOnMessageThread { 0 };
    m->setFilingGateForTesting([&] {
        if (juce::MessageManager::getInstance()->isThisTheMessageThread())
            ++filingsOnMessageThread;
    });

    // Notes of 512-sample frames at 1000 Hz: frames 4..6 are 2.048 s to 3.072 s.
    processor->updateProjectStateFromEditor(editedProject(0.001f, { { 4, 6 } }));
    EXPECT_EQ(filingsOnMessageThread.load(), 0) << "the edit sliced and filed the region's audio itself";
    m->waitForArchiveWrites();
    message_loop::drain(); // the host hears of it on the message thread
    ASSERT_TRUE(m->hasProcessedAudioForRegion("m:0"));
    {
        const juce::SpinLock::ScopedLockType hold(m->getLock());
        const auto* record = m->findProcessedAudioLocked("m:0");
        EXPECT_EQ(record->sampleRate, 1000.0);
        EXPECT_EQ(record->startSample, 500);
        // The slice starts at round(2.0005 × 1000) = 2001 and is round(3 × 1000) samples long.
        ASSERT_EQ(record->audio.getNumSamples(), 3000);
        EXPECT_FLOAT_EQ(record->audio.getSample(0, 0), 0.001f * 2001.0f);
    }
    ASSERT_FALSE(region->getContentChangeNotifications().empty());
    EXPECT_EQ(region->getContentChangeNotifications().back().scopeFlags, 30);
    EXPECT_TRUE(region->getContentChangeNotifications().back().notifyHost);
}

TEST_F(AraProcessorBinding, NothingIsFiledWithoutRenderedAudioOrWhereRegionsOverlap)
{
    struct Case
    {
        const char* name;
        bool overlappingRegions;
        bool synthesized;
        float pitchOffset;
        bool filed;
    };
    const Case cases[] {
        { "nothing processed", false, false, 0.0f, false },
        { "pitch offset only, no synthesized note", false, false, 2.0f, false },
        { "synthesized note outside the region", false, true, 0.0f, false },
        { "overlapping regions", true, true, 0.0f, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeAraHost host;
        auto* seq = host.addSequence();
        auto* m = host.addModification(host.addSource("s", 1000.0, ramp(1, 10000)), "m");
        host.addRegion(m, seq, 0.0, 1.0);
        auto processor = boundProcessor(host);
        auto& dc = host.controller();
        if (c.overlappingRegions)
        {
            // Both regions pass the filter once they are tracked (as a playback renderer's list).
            auto* second = host.addRegion(m, seq, 0.5, 1.0);
            dc.trackedPlaybackRegions.push_back(second);
        }
        // Notes at frame 20..22 lie at 10 s and later, beyond the region unless it overlaps them.
        const std::vector<std::pair<int, int>> notes =
            c.synthesized ? (c.overlappingRegions ? std::vector<std::pair<int, int>> { { 0, 1 } }
                                                  : std::vector<std::pair<int, int>> { { 20, 22 } })
                          : std::vector<std::pair<int, int>> {};
        Project p = editedProject(0.001f, notes, 12);
        if (!c.synthesized)
            p.addNote(Note(0, 1, 60.0f));
        p.globalPitchOffset = c.pitchOffset;
        processor->updateProjectStateFromEditor(p);
        m->waitForArchiveWrites();
        EXPECT_EQ(m->hasProcessedAudioForRegion("m:0"), c.filed);
        EXPECT_EQ(m->hasProcessedAudioForRegion("m:1"), c.filed);
    }
}

// An instance bound to a document never records from its input: it reserves no capture buffer.
TEST_F(AraProcessorBinding, BoundInstanceReservesNoCaptureBuffer)
{
    FakeAraHost host;
    auto bound = boundProcessor(host);
    bound->prepareToPlay(48000.0, 512);
    EXPECT_EQ(bound->getCaptureController().getBufferBytes(), 0u);

    VocalithAudioProcessor unbound;
    unbound.prepareToPlay(48000.0, 512);
    EXPECT_GT(unbound.getCaptureController().getBufferBytes(), 0u);
}

// An edit the view reports reaches the document's base project once: the host hears of it once,
// and the work an edit costs is not done twice.
TEST_F(AraProcessorBinding, AnEditReachesTheDocumentOnce)
{
    FakeAraHost host;
    auto* seq = host.addSequence();
    auto* m = host.addModification(host.addSource("s", 44100.0, ramp(1, 44100)), "m");
    host.addRegion(m, seq, 0.0, 1.0);
    auto processor = boundProcessor(host);

    plugin_test::FakeMainView view;
    processor->setMainComponent(&view);
    message_loop::drain();
    ASSERT_TRUE(view.restoreProjectSnapshot(plugin_test::makeAnalysedProject(1.0)));
    const auto before = m->getContentChangeNotifications().size();
    processor->updateProjectStateFromEditor(*view.getProject());
    EXPECT_EQ(m->getContentChangeNotifications().size(), before + 1);
    processor->setMainComponent(nullptr);
}

// A render of the processor's own project (no region project is active) is filed as the
// processor's project and handed to the document, whose store writes it and whose host hears of it.
TEST_F(AraProcessorBinding, AnOwnRenderReachesTheDocument)
{
    struct RenderingView : plugin_test::FakeMainView
    {
        void finishBackendRender(bool success) override { renders.push_back(success); }
        std::vector<bool> renders;
    };
    FakeAraHost host;
    auto* seq = host.addSequence();
    auto* m = host.addModification(host.addSource("s", 44100.0, ramp(1, 44100)), "m");
    host.addRegion(m, seq, 0.0, 1.0);
    auto processor = boundProcessor(host);

    // A voice-like take analysed as the processor's own project.
    juce::AudioBuffer<float> take(1, 88200);
    for (int i = 0; i < take.getNumSamples(); ++i)
        take.setSample(0, i, 0.3f * std::sin(2.0f * juce::MathConstants<float>::pi * 220.0f * static_cast<float>(i) / 44100.0f));
    processor->requestCapturedAudioAnalysis(take, 44100.0, 0.0);
    ASSERT_TRUE(message_loop::pumpUntil(
        [&] { return ! processor->isAnalysisRunning() && processor->getRestoredProject() != nullptr; }, 180000));

    RenderingView view;
    processor->setMainComponent(&view);
    message_loop::drain();
    ASSERT_NE(view.getProject(), nullptr);
    ASSERT_FALSE(view.getProject()->notes.empty());
    view.getProject()->notes.back().dirty = true; // an edit waiting for its render
    const auto before = m->getContentChangeNotifications().size();
    processor->requestPluginProjectRender(*view.getProject());
    ASSERT_TRUE(message_loop::pumpUntil([&view] { return ! view.renders.empty(); }, 180000));
    ASSERT_TRUE(view.renders.front());
    EXPECT_EQ(m->getContentChangeNotifications().size(), before + 1);
    processor->setMainComponent(nullptr);
}

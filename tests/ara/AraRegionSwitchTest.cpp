// The processor's region switch on the fake host with an attached view: stored projects come back
// with their edits, the undo history does not follow the view into another region's project, and
// a project is adopted for a region only when it covers it, comes from the region's audio source
// and its audio reaches the region's end.

#include "FakeAraHost.h"
#include "model/PitchUndoManager.h"
#include "model/UndoableAction.h"
#include "plugin/PluginTestSupport.h"
#include "support/Gate.h"
#include "support/MessageLoop.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace ara_test;

namespace
{
// Raises one note, found by id, by a semitone.
class RaiseNote : public UndoableAction
{
public:
    explicit RaiseNote(uint64_t noteId) : id(noteId) {}
    void undo() override { shift(-1.0f); }
    void redo() override { shift(1.0f); }
    juce::String getName() const override { return "raise"; }
    bool needsNotes() const override { return true; }

private:
    void shift(float by)
    {
        if (boundProject != nullptr)
            for (auto& note : boundProject->notes)
                if (note.id == id)
                    note.midiNote += by;
    }
    uint64_t id;
};

struct SwitchRig
{
    // First, so JUCE is up before the processor starts its timers and drains its first message.
    juce::ScopedJuceInitialiser_GUI gui;

    SwitchRig()
    {
        sequence = host.addSequence();
        processor = std::make_unique<VocalithAudioProcessor>();
        processor->bindToARA(host.lib(), true, true, true);
        message_loop::drain();
        processor->setMainComponent(&view);
        message_loop::drain();
    }
    ~SwitchRig() { processor->setMainComponent(nullptr); }

    ara::ARAPlaybackRegion* region(const std::string& sourceId, double start, double duration)
    {
        auto* source = host.addSource(sourceId, 1000.0, ramp(1, 60000));
        auto* modification = host.addModification(source, sourceId + "-m");
        return host.addRegion(modification, sequence, start, duration);
    }

    FakeAraHost host;
    ara::ARARegionSequence* sequence = nullptr;
    std::unique_ptr<VocalithAudioProcessor> processor;
    plugin_test::FakeMainView view;
};
} // namespace

TEST(AraRegionSwitch, RegionsKeepTheirEditsAndTheUndoHistoryStaysBehind)
{
    SwitchRig rig;
    auto* a = rig.region("a", 0.0, 1.0);
    auto* b = rig.region("b", 2.0, 1.0);
    auto& regions = rig.processor->getAraRegions();
    regions.put(vocalithRegionKey(a), regionProject(12, 60.0f));
    regions.put(vocalithRegionKey(b), regionProject(12, 70.0f));

    rig.processor->switchActiveAraRegion(*a);
    ASSERT_NE(rig.view.getProject(), nullptr);
    ASSERT_FLOAT_EQ(rig.view.getProject()->notes[0].midiNote, 60.0f);

    // Edit A; the step finds its note by id, and B's first note has the same id.
    auto& shown = *rig.view.getProject();
    shown.notes[0].midiNote += 1.0f;
    auto* undo = rig.processor->getUndoManager();
    ASSERT_NE(undo, nullptr);
    undo->setProject(&shown); // as the view binds it
    undo->addAction(std::make_unique<RaiseNote>(shown.notes[0].id));

    rig.processor->switchActiveAraRegion(*b);
    EXPECT_FLOAT_EQ(rig.view.getProject()->notes[0].midiNote, 70.0f);
    EXPECT_FALSE(undo->canUndo());
    undo->undo();
    EXPECT_FLOAT_EQ(rig.view.getProject()->notes[0].midiNote, 70.0f); // B untouched

    // Back to A: its edit is there.
    rig.processor->switchActiveAraRegion(*a);
    EXPECT_FLOAT_EQ(rig.view.getProject()->notes[0].midiNote, 61.0f);
    EXPECT_TRUE(regions.activeHasProject);
}

TEST(AraRegionSwitch, AProjectIsAdoptedOnlyFromTheRegionsOwnSource)
{
    // The view shows region "a"'s project (source a, 0..10 s at 1000 Hz); then another region is
    // selected. It adopts the view's project only when it is on the same source, covered and
    // reached by its audio; otherwise it asks for an analysis.
    struct Case
    {
        const char* name;
        const char* source;
        double start, duration;
        bool adopted;
    };
    const Case cases[] = {
        { "same source, same start", "a", 0.0, 10.0, true },
        { "other source at the same start", "other", 0.0, 10.0, false },
        { "same source, audio ends before the region does", "a", 0.0, 20.0, false },
        { "same source, not covered", "a", 3.0, 2.0, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SwitchRig rig;
        auto* shownRegion = rig.region("a", 0.0, 10.0);
        rig.processor->getAraRegions().put(vocalithRegionKey(shownRegion), plugin_test::makeAnalysedProject(10.0, 1000));
        rig.processor->switchActiveAraRegion(*shownRegion);

        ara::ARAPlaybackRegion* next = nullptr;
        if (std::string(c.source) == "a")
            next = rig.host.addRegion(shownRegion->getAudioModification(), rig.sequence, c.start, c.duration);
        else
            next = rig.region(c.source, c.start, c.duration);
        const int analysesBefore = rig.host.controller().getCanvasAnalysisRequestCount();
        rig.processor->switchActiveAraRegion(*next);
        const auto key = vocalithRegionKey(next);
        EXPECT_EQ(rig.processor->getAraRegions().hasProject(key), c.adopted);
        EXPECT_EQ(rig.processor->getAraRegions().activeHasProject, c.adopted);
        EXPECT_EQ(rig.host.controller().getCanvasAnalysisRequestCount(), analysesBefore + (c.adopted ? 0 : 1));
    }
}

TEST(AraRegionSwitch, ARestoredProjectWithoutASourceKeepsTheCoverageTest)
{
    // A project restored from a saved state does not say where it came from: it serves any region
    // it covers and whose end its audio reaches.
    SwitchRig rig;
    juce::MemoryBlock state;
    {
        Project restored = plugin_test::makeAnalysedProject(10.0, 1000);
        restored.audioData.timelineOffsetSeconds = 5.0;
        ASSERT_TRUE(ProjectSerializer::toBinaryArchive(restored, state));
    }
    ASSERT_TRUE(rig.processor->restorePersistentProjectState(state.getData(), state.getSize()));
    message_loop::drain();
    // The view now shows the restored project too; a fresh view project must not decide.
    auto* region = rig.region("x", 5.0, 4.0);
    rig.processor->switchActiveAraRegion(*region);
    EXPECT_TRUE(rig.processor->getAraRegions().activeHasProject);
    EXPECT_TRUE(rig.processor->getAraRegions().hasProject(vocalithRegionKey(region)));
}

TEST(AraRegionFiling, ProcessedAudioIsFiledOnlyFromARenderedProject)
{
    // The view reports a change of the active region's project (1 s .. 3 s at 1000 Hz): the
    // project and its archive are filed; the processed audio, sliced to the region, only when
    // something was rendered and nothing is waiting for a render.
    struct Case
    {
        const char* name;
        float pitchOffset;
        bool dirtyNote;
        bool f0Dirty;
        bool processedFiled;
    };
    const Case cases[] = {
        { "rendered pitch offset", 1.0f, false, false, true },
        { "nothing rendered", 0.0f, false, false, false },
        { "a note waits for its render", 1.0f, true, false, false },
        { "an F0 range waits for its render", 1.0f, false, true, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SwitchRig rig;
        auto* region = rig.region("a", 1.0, 2.0);
        const auto key = vocalithRegionKey(region);
        rig.processor->getAraRegions().put(key, plugin_test::makeAnalysedProject(5.0, 1000));
        rig.processor->switchActiveAraRegion(*region);
        ASSERT_TRUE(rig.processor->getAraRegions().activeHasProject);

        Project edited = *rig.view.getProject();
        edited.globalPitchOffset = c.pitchOffset;
        edited.addNote(Note(10, 20, 60.0f)).dirty = c.dirtyNote;
        if (c.f0Dirty)
            edited.setF0DirtyRange(3, 9);
        rig.processor->updateProjectStateFromEditor(edited);

        auto* modification = dynamic_cast<VocalithAudioModification*>(region->getAudioModification());
        modification->waitForArchiveWrites(); // the slice is made on the modification's writer
        juce::MemoryBlock archive;
        EXPECT_TRUE(modification->copyProjectArchiveForRegion(key, archive));
        EXPECT_EQ(modification->hasProcessedAudioForRegion(key), c.processedFiled);
        if (c.processedFiled)
        {
            const juce::SpinLock::ScopedLockType lock(modification->getLock());
            const auto* record = modification->findProcessedAudioLocked(key);
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(record->audio.getNumSamples(), 2000); // the region's span
        }
        EXPECT_DOUBLE_EQ(rig.processor->getAraRegions().find(key)->audioData.timelineOffsetSeconds, 1.0);
    }
}

TEST(AraRegionFiling, AnEditReturnsBeforeItsArchiveIsWrittenAndTheHostStoresTheNewestEdit)
{
    // A region's archive and its processed audio hold its whole take, so the edit must not write
    // either on the message thread (seconds per edit on a long take). The writer is held while two
    // edits come in: each returns, a store made meanwhile holds the newer edit and its audio
    // (made by the store itself, not waited for behind the held writer), and the held write of the
    // older one does not replace it when it ends.
    Gate writer;
    SwitchRig rig;
    auto* region = rig.region("a", 1.0, 2.0);
    const auto key = vocalithRegionKey(region);
    Project take = plugin_test::makeAnalysedProject(5.0, 1000);
    take.audioData.originalWaveform = take.audioData.waveform; // as a restore accepts it
    take.addNote(Note(2, 6, 60.0f));
    take.globalPitchOffset = 1.0f; // rendered: each edit files the region's processed audio
    rig.processor->getAraRegions().put(key, take);
    rig.processor->switchActiveAraRegion(*region);
    ASSERT_TRUE(rig.processor->getAraRegions().activeHasProject);
    auto* modification = dynamic_cast<VocalithAudioModification*>(region->getAudioModification());
    ASSERT_NE(modification, nullptr);

    std::atomic<int> writesOnMessageThread { 0 };
    modification->setArchiveWritingGateForTesting([&] {
        if (juce::MessageManager::getInstance()->isThisTheMessageThread())
            ++writesOnMessageThread;
        else
            writer.wait();
    });
    std::atomic<int> filingsOnMessageThread { 0 };
    modification->setFilingGateForTesting([&] {
        if (juce::MessageManager::getInstance()->isThisTheMessageThread())
            ++filingsOnMessageThread;
    });
    const juce::ScopeGuard release { [&] { writer.open(); } }; // before the rig joins the writer

    const auto edit = [&](float pitch) {
        Project edited = *rig.view.getProject();
        edited.notes.at(0).midiNote = pitch;
        rig.processor->updateProjectStateFromEditor(edited);
    };
    // The pitch of the region's note in what the host stored, read back by another document.
    const auto storedPitch = [&] {
        const auto archive = rig.host.store({ modification });
        FakeAraHost other;
        FakeAraProcessor target;
        other.bind(target);
        EXPECT_TRUE(other.restore(archive));
        const auto* project = target.store.find(key);
        return project != nullptr && !project->notes.empty() ? project->notes[0].midiNote : -1.0f;
    };

    edit(61.0f);
    ASSERT_EQ(writesOnMessageThread.load(), 0) << "the edit wrote the region's archive itself";
    ASSERT_EQ(filingsOnMessageThread.load(), 0) << "the edit sliced and filed the region's audio itself";
    ASSERT_TRUE(writer.waitUntilReached());
    edit(62.0f);
    EXPECT_EQ(writesOnMessageThread.load(), 0);
    EXPECT_EQ(filingsOnMessageThread.load(), 0);
    EXPECT_FALSE(modification->hasProcessedAudioForRegion(key)); // still behind the held writer
    EXPECT_FLOAT_EQ(storedPitch(), 62.0f);
    EXPECT_TRUE(modification->hasProcessedAudioForRegion(key)) << "the store left out the region's audio";

    writer.open();
    modification->waitForArchiveWrites();
    EXPECT_FLOAT_EQ(storedPitch(), 62.0f);
    EXPECT_FLOAT_EQ(rig.processor->getAraRegions().find(key)->notes[0].midiNote, 62.0f);
}

// Live capture through the processor, driven like a host: takes recorded from processBlock under a
// scripted play head, the live chunks and record-control reports the view receives, hand-offs of
// an earlier arm that do nothing, a host cycle that ends the take, and takes analysed with the
// default models and filed at their host position, with or without an open view.

#include "plugin/CaptureHost.h"

#include "analysis/MelSpectrogram.h"
#include "engine/IncrementalSynthesizer.h"
#include "engine/ScriptedPlayHead.h"
#include "engine/Vocoder.h"
#include "model/ProjectTimelineMove.h"
#include "model/PitchUndoManager.h"
#include "support/AllocationCounter.h"
#include "support/ForkedChild.h"
#include "support/FormantMeter.h"
#include "support/Gate.h"
#include "support/MessageLoop.h"
#include "support/PitchTracker.h"
#include "support/ScopedEnvironment.h"
#include "support/TemporaryFolder.h"
#include "support/VowelSignal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace plugin_test;
using State = NonAraCaptureController::State;

namespace
{
int blocksIn(double seconds)
{
    return static_cast<int>(std::ceil(seconds * kRate / kBlock));
}

void expectMergeInvariants(const Project& p)
{
    const auto& a = p.audioData;
    const auto frames = a.melSpectrogram.size();
    ASSERT_GT(frames, 0u);
    for (size_t i = 0; i < frames; ++i)
        ASSERT_EQ(a.melSpectrogram[i].size(), 128u) << "mel frame " << i;
    EXPECT_EQ(a.f0.size(), frames);
    EXPECT_EQ(a.voicedMask.size(), frames);
    for (const auto& note : p.notes)
        EXPECT_LE(static_cast<size_t>(note.endFrame), a.f0.size());
}

// A host that destroys the instance on a thread of its own (LV2's cleanup) while the message
// thread runs work that reaches it. Called from inside that work, destroyNow() starts the
// destruction and lets the work go on once the destruction has ended or waits for the work.
class HostThreadDestroy
{
public:
    explicit HostThreadDestroy(std::unique_ptr<VocalithAudioProcessor>& p) : processor(p)
    {
        processor->getMessageThreadWork().setWaitHook([this] { raise(waiting); });
    }
    ~HostThreadDestroy()
    {
        if (host.joinable())
            host.join();
    }

    void destroyNow()
    {
        if (host.joinable())
            return;
        host = std::thread([this] {
            processor.reset();
            raise(destroyed);
        });
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait_for(lock, std::chrono::seconds(60), [this] { return destroyed || waiting; });
    }
    bool hasEnded()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return destroyed;
    }

private:
    void raise(bool& flag)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        flag = true;
        condition.notify_all();
    }

    std::unique_ptr<VocalithAudioProcessor>& processor;
    std::thread host;
    std::mutex mutex;
    std::condition_variable condition;
    bool destroyed = false, waiting = false;
};
} // namespace

// What the view hears of a take, and whether the take goes to analysis, per host script.
TEST(PluginCaptureTest, TakesReportToTheViewAndEndAsTheHostDoes)
{
    struct Case
    {
        const char* name;
        double seconds;     // played from 10 s
        bool cycleBack;     // the host then jumps back to 10 s and plays on (a cycle)
        bool analysed;      // the take went to analysis
        int disarms;        // un-arm reports after the take
        juce::int64 liveSamples;
    };
    const std::vector<Case> cases {
        { "0.4 s is discarded", 0.4, false, false, 1, blocksIn(0.4) * kBlock },
        { "1 s is kept", 1.0, false, true, 1, blocksIn(1.0) * kBlock },
        { "a cycle ends the take at the loop end", 1.0, true, true, 1, blocksIn(1.0) * kBlock },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CaptureHost host;
        RecordingView view;
        host.processor->setMainComponent(&view);
        host.capture().arm();

        host.play(10.0, c.seconds);
        host.processor->deliverCaptureReports(); // a chunk while the take grows
        if (c.cycleBack)
        {
            host.play(10.0, 0.5);
            EXPECT_NE(host.capture().getState(), State::Recording);
        }
        host.stop();
        host.processor->deliverCaptureReports();
        host.processor->deliverCaptureReports();

        EXPECT_EQ(host.processor->isAnalysisRunning(), c.analysed);
        EXPECT_EQ(view.disarms, c.disarms);
        EXPECT_EQ(view.liveBegins, 1);
        EXPECT_DOUBLE_EQ(view.liveStart, 10.0);
        EXPECT_DOUBLE_EQ(view.liveRate, kRate);
        ASSERT_EQ(view.live.getNumSamples(), c.liveSamples);
        for (int i = 0; i < view.live.getNumSamples(); i += 97)
            ASSERT_EQ(view.live.getSample(1, i), voiceAt(static_cast<juce::int64>(10.0 * kRate) + i)) << i;
        EXPECT_EQ(host.capture().getState(), State::Idle);

        host.processor->setMainComponent(nullptr);
    }
}

// Ardour reports position 0 for the first two blocks after play is pressed (256 and then 240
// frames, the second one being where the timeline really starts). A take armed before play keeps
// recording through that repeat and starts at the block from which the position advances; a live
// chunk handed to the view between the two blocks does not leave the repeated block in the take.
TEST(PluginCaptureTest, RepeatedPositionAtTransportStartIsNoJump)
{
    for (const bool chunkBetween : { false, true })
    {
        SCOPED_TRACE(chunkBetween ? "chunk between the repeated blocks" : "no chunk between");
        CaptureHost host;
        RecordingView view;
        host.processor->setMainComponent(&view);
        host.capture().arm();
        host.playBlock(0, false, 256); // stopped, armed
        host.playBlock(0, true, 256);
        if (chunkBetween)
            host.processor->deliverCaptureReports();
        host.playBlock(0, true, 240);
        juce::int64 at = 240;
        for (; at < static_cast<juce::int64>(kRate); at += kBlock)
            host.playBlock(at);
        host.processor->deliverCaptureReports();
        host.stop();
        host.processor->deliverCaptureReports();
        host.processor->deliverCaptureReports();

        EXPECT_TRUE(host.processor->isAnalysisRunning());
        EXPECT_DOUBLE_EQ(view.liveStart, 0.0);
        ASSERT_EQ(view.live.getNumSamples(), at);
        for (int i = 0; i < view.live.getNumSamples(); ++i)
            ASSERT_EQ(view.live.getSample(0, i), voiceAt(i)) << i;
        host.processor->setMainComponent(nullptr);
    }
}

// A take that ended but was not yet handed off belongs to the arm that recorded it: a re-arm or
// a new prepareToPlay before the hand-off runs drops it, and the hand-off then does nothing
// (it neither cancels the new arm nor starts an analysis of a cleared buffer).
TEST(PluginCaptureTest, HandOffOfAnEarlierArmDoesNothing)
{
    struct Case
    {
        const char* name;
        bool prepare;
        State state;
    };
    for (const auto& c : { Case { "re-armed", false, State::Armed }, Case { "prepared again", true, State::Idle } })
    {
        SCOPED_TRACE(c.name);
        CaptureHost host;
        host.record(10.0, 1.0);
        ASSERT_EQ(host.capture().getState(), State::Finalized);
        if (c.prepare)
            host.processor->prepareToPlay(kRate, kBlock);
        else
            host.capture().arm();
        host.processor->deliverCaptureReports();
        EXPECT_FALSE(host.processor->isAnalysisRunning());
        EXPECT_EQ(host.capture().getState(), c.state);
        EXPECT_EQ(host.processor->getRestoredProject(), nullptr);
    }
}

// The host plays on past the capture's limit: the take ends there, is kept and goes to its
// analysis, and the editor says why the recording stopped.
TEST_F(PluginCaptureAnalysisTest, ATakeThatReachesTheLimitIsKeptAndTheEditorSaysSo)
{
    constexpr double rate = NonAraCaptureController::minimumSampleRate; // the smallest buffer
    CaptureHost host(rate);
    RecordingView view;
    host.processor->setMainComponent(&view);
    host.capture().arm();
    host.play(1.0, NonAraCaptureController::maximumTakeSeconds + 1.0);
    EXPECT_EQ(host.capture().getState(), State::Finalized);

    host.processor->deliverCaptureReports();
    EXPECT_TRUE(host.processor->isAnalysisRunning());
    ASSERT_EQ(view.notices.size(), 1) << view.notices.joinIntoString(" / ");
    EXPECT_TRUE(view.notices[0].contains("5 minutes")) << view.notices[0];
    EXPECT_EQ(view.disarms, 1);
    host.processor->setMainComponent(nullptr);
}

// Without an editor the processor places the first take at its host start itself; a second take
// merges at its own start; the editor opened afterwards shows the project where it plays.
TEST_F(PluginCaptureAnalysisTest, TakesAnalysedWithoutAnEditorAreFiledAtTheirHostStart)
{
    CaptureHost host;
    host.record(10.0, 2.0);
    ASSERT_TRUE(analysed(host));

    const auto* first = host.processor->getRestoredProject();
    ASSERT_NE(first, nullptr);
    EXPECT_DOUBLE_EQ(first->audioData.timelineOffsetSeconds, 10.0);
    EXPECT_EQ(first->audioData.sampleRate, 44100);
    const int lead = static_cast<int>(10.0 * kRate);
    EXPECT_GE(first->audioData.waveform.getNumSamples(), lead + static_cast<int>(1.9 * kRate));
    EXPECT_EQ(first->audioData.waveform.toBuffer().getMagnitude(0, lead - 1), 0.0f);
    EXPECT_GT(first->audioData.waveform.toBuffer().getMagnitude(lead, static_cast<int>(kRate)), 0.1f);
    EXPECT_EQ(first->audioData.melSpectrogram.front(), EditorController::silentMelFrame(44100));
    ASSERT_FALSE(first->notes.empty());
    EXPECT_GE(first->notes.front().startFrame, std::lround(10.0 * kRate / 512.0));
    expectMergeInvariants(*first);
    const auto firstNotes = first->notes.size();

    host.record(30.0, 2.0);
    ASSERT_TRUE(analysed(host));
    const auto* merged = host.processor->getRestoredProject();
    ASSERT_NE(merged, nullptr);
    EXPECT_DOUBLE_EQ(merged->audioData.timelineOffsetSeconds, 10.0);
    EXPECT_GE(merged->audioData.waveform.getNumSamples(), static_cast<int>(31.9 * kRate));
    EXPECT_EQ(merged->audioData.waveform.toBuffer().getMagnitude(static_cast<int>(13.0 * kRate), static_cast<int>(16.0 * kRate)),
              0.0f);
    EXPECT_GT(merged->notes.size(), firstNotes);
    expectMergeInvariants(*merged);

    // The editor opened now shows the project where it plays (attaching replaces the processor's
    // project with the view's copy, so `merged` is not read past this point).
    const int mergedLength = merged->audioData.waveform.getNumSamples();
    RecordingView view;
    host.processor->setMainComponent(&view);
    ASSERT_NE(view.getProject(), nullptr);
    EXPECT_DOUBLE_EQ(view.getProject()->audioData.timelineOffsetSeconds, 10.0);
    EXPECT_EQ(view.getProject()->audioData.waveform.getNumSamples(), mergedLength);

    // A render of the view's project is filed as the processor's own, where it was: the last
    // take started at 30 s, but the project's audio still starts its lead-in at 10 s.
    view.getProject()->notes.back().dirty = true; // an edit waiting for its render
    host.processor->requestPluginProjectRender(*view.getProject());
    ASSERT_TRUE(message_loop::pumpUntil([&view] { return ! view.renders.empty(); }, 180000));
    EXPECT_TRUE(view.renders.front());
    const auto* rendered = host.processor->getRestoredProject();
    ASSERT_NE(rendered, nullptr);
    EXPECT_DOUBLE_EQ(rendered->audioData.timelineOffsetSeconds, 10.0);
    EXPECT_NEAR(rendered->audioData.waveform.getNumSamples(), mergedLength, 512); // the render may end on a frame
    host.processor->setMainComponent(nullptr);
}

// The first edit after the plug-in is inserted finds its vocoder unloaded: the load runs on the
// vocoder's worker, not on the host's GUI thread that asked for the render, and the render
// follows it there.
TEST_F(PluginCaptureAnalysisTest, TheFirstRenderLoadsTheVocoderOnItsWorkerAndRendersOnceItIsIn)
{
    CaptureHost host;
    host.record(1.0, 1.0);
    ASSERT_TRUE(analysed(host));
    auto* controller = host.processor->getHeadlessController();
    ASSERT_NE(controller, nullptr);
    ASSERT_FALSE(controller->getVocoder()->isLoaded());

    auto hold = std::make_shared<Gate>();
    controller->setStepHook([hold](const juce::String& step) {
        if (step == "load.vocoder")
            hold->wait();
    });
    RecordingView view;
    host.processor->setMainComponent(&view);
    view.getProject()->notes.front().dirty = true;
    host.processor->requestPluginProjectRender(*view.getProject()); // returns with the load held
    const bool heldOnAWorker = hold->waitUntilReached();
    const bool renderedWhileHeld = ! view.renders.empty();
    hold->open(); // never left shut, whatever failed
    EXPECT_TRUE(heldOnAWorker) << "the vocoder was not loaded on its worker";
    EXPECT_FALSE(renderedWhileHeld) << "the render ended before the vocoder was loaded";

    ASSERT_TRUE(message_loop::pumpUntil([&view] { return ! view.renders.empty(); }, 180000));
    EXPECT_EQ(view.renders, std::vector<bool> { true });
    EXPECT_TRUE(controller->getVocoder()->isLoaded());
    controller->setStepHook({});
    host.processor->setMainComponent(nullptr);
}

// A take that ends while the previous one is still analysed (the user records the next phrase at
// once): both reach the project, each at its host position.
TEST_F(PluginCaptureAnalysisTest, TakeEndedDuringTheAnalysisOfThePreviousOneIsKeptWithIt)
{
    CaptureHost host;
    host.record(10.0, 2.0);
    host.processor->deliverCaptureReports();
    ASSERT_TRUE(host.processor->isAnalysisRunning());

    host.record(30.0, 1.0);
    ASSERT_TRUE(analysed(host));

    const auto* project = host.processor->getRestoredProject();
    ASSERT_NE(project, nullptr);
    EXPECT_DOUBLE_EQ(project->audioData.timelineOffsetSeconds, 10.0);
    const auto waveform = project->audioData.waveform.toBuffer();
    ASSERT_GE(waveform.getNumSamples(), static_cast<int>(30.9 * kRate));
    EXPECT_GT(waveform.getMagnitude(0, static_cast<int>(10.2 * kRate), static_cast<int>(1.5 * kRate)), 0.1f);
    EXPECT_GT(waveform.getMagnitude(0, static_cast<int>(30.2 * kRate), static_cast<int>(0.5 * kRate)), 0.1f);
    expectMergeInvariants(*project);
}


// The user arms capture, closes the editor, records, stops and removes the plug-in (or closes the
// session) while the take is handed on or analysed; LV2 hosts destroy the instance on their own
// thread while JUCE runs the message thread. Each kind of work that reaches the instance is held
// where it does, and the host destroys the instance meanwhile: the work must end before the
// instance goes, or never start. A render's end comes through the synthesizer and the controller;
// JUCE's parameter state writes the parameters into its tree from a timer that is not ours.
TEST_F(PluginCaptureAnalysisTest, DestroyedOnAHostThreadWhileMessageThreadWorkRuns)
{
    class HeldView : public RecordingView, public juce::ValueTree::Listener
    {
    public:
        void triggerResynthesis() override
        {
            if (onResynthesis)
                onResynthesis();
        }
        bool hasAnalyzedProject() const override
        {
            if (onProjectFlag)
                onProjectFlag();
            return RecordingView::hasAnalyzedProject();
        }
        void valueTreePropertyChanged(juce::ValueTree&, const juce::Identifier&) override
        {
            if (onTreeChange)
                onTreeChange();
        }
        std::function<void()> onResynthesis, onProjectFlag, onTreeChange;
    };

    struct Case
    {
        const char* name;
        std::function<void(CaptureHost&, HostThreadDestroy&, HeldView&)> run;
    };
    const std::vector<Case> cases {
        { "the capture timer hands the take to its analysis",
          [](CaptureHost& host, HostThreadDestroy& destroy, HeldView& view) {
              host.processor->setMainComponent(&view);
              host.capture().arm();
              host.processor->setMainComponent(nullptr);
              host.processor->getUndoManager()->onStateChanged = [&destroy] { destroy.destroyNow(); };
              host.play(10.0, 1.0);
              host.stop();
          } },
        { "an analysis ends and starts the take that waited for it",
          [](CaptureHost& host, HostThreadDestroy& destroy, HeldView&) {
              auto gate = std::make_shared<Gate>();
              auto first = std::make_shared<std::atomic<bool>>(true);
              host.processor->getHeadlessController()->setStepHook([gate, first](const juce::String& step) {
                  if (step == "hostaudio" && first->exchange(false))
                      gate->wait();
              });
              host.record(10.0, 1.0);
              host.processor->deliverCaptureReports();
              ASSERT_TRUE(gate->waitUntilReached());
              host.record(30.0, 1.0);
              host.processor->deliverCaptureReports(); // waits for the first
              host.processor->getUndoManager()->onStateChanged = [&destroy] { destroy.destroyNow(); };
              gate->open();
          } },
        { "a render of the view's project ends",
          [](CaptureHost& host, HostThreadDestroy& destroy, HeldView& view) {
              host.record(1.0, 1.0);
              ASSERT_TRUE(analysed(host));
              host.processor->setMainComponent(&view);
              view.getProject()->notes.front().dirty = true;
              view.onProjectFlag = [&destroy] { destroy.destroyNow(); };
              host.processor->requestPluginProjectRender(*view.getProject());
          } },
        { "the view's parameter report",
          [](CaptureHost& host, HostThreadDestroy& destroy, HeldView& view) {
              view.onResynthesis = [&destroy] { destroy.destroyNow(); };
              host.processor->setMainComponent(&view);
              setParameter(*host.processor, "pitchOffset", 2.0f);
              host.playBlock(0, false);
          } },
        { "JUCE's parameter state writes a value the host set into its tree (from a timer of JUCE's own)",
          [](CaptureHost& host, HostThreadDestroy& destroy, HeldView& view) {
              view.onTreeChange = [&destroy] { destroy.destroyNow(); };
              host.processor->getParameters().state.addListener(&view);
              setParameter(*host.processor, "outputGain", -3.0f);
          } },
        { "the player's converted take waits to be swapped in",
          [](CaptureHost& host, HostThreadDestroy& destroy, HeldView& view) {
              host.record(1.0, 1.0);
              ASSERT_TRUE(analysed(host));
              auto& player = host.processor->getRealtimeProcessor();
              const int handedOn = player.getRebuildsHandedOnForTesting();
              view.bindsInBackground = true;
              host.processor->setMainComponent(&view);
              // Without running the message loop: the result is posted and not yet run.
              const auto until = juce::Time::getMillisecondCounter() + 60000;
              while (player.getRebuildsHandedOnForTesting() == handedOn && juce::Time::getMillisecondCounter() < until)
                  std::this_thread::yield();
              ASSERT_GT(player.getRebuildsHandedOnForTesting(), handedOn);
              destroy.destroyNow();
          } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        HeldView view;
        CaptureHost host;
        HostThreadDestroy destroy(host.processor);
        c.run(host, destroy, view);
        EXPECT_TRUE(message_loop::pumpUntil([&destroy] { return destroy.hasEnded(); }, 180000));
        message_loop::drain();
    }
}

// The host saves while a take is analysed and quits before the analysis ends (Ardour saves on
// its own; a host asked by the state change saves at once): the saved state holds the take, and
// the instance restored from it analyses the take and files it where it was recorded, beside an
// earlier take when there was one. At 48 kHz, so the saved take goes through the conversion.
TEST_F(PluginCaptureAnalysisTest, ATakeSavedWhileItIsAnalysedIsKept)
{
    constexpr double rate = 48000.0;
    for (const bool earlierTake : { false, true })
    {
        SCOPED_TRACE(earlierTake ? "with an earlier take" : "the first take");
        juce::MemoryBlock state;
        {
            CaptureHost host(rate);
            if (earlierTake)
            {
                host.record(1.0, 1.0);
                ASSERT_TRUE(analysed(host));
            }
            auto gate = std::make_shared<Gate>();
            host.processor->getHeadlessController()->setStepHook([gate](const juce::String& step) {
                if (step == "hostaudio")
                    gate->wait();
            });
            host.record(5.0, 1.0);
            {
                // The hand-off files the take for a save without writing it out: on a long take
                // that work held the host's window for seconds. Refused on this thread alone: the
                // state writer, started by the hand-off, lays the take into blocks meanwhile.
                alloc_counter::ScopedThreadAllocationFailure noBlocks(sizeof(SampleBlocks::Block));
                host.processor->deliverCaptureReports();
                const bool reached = gate->waitUntilReached();
                EXPECT_EQ(noBlocks.refused(), 0u) << "the message thread wrote the take into sample blocks";
                if (! reached)
                    gate->open();
                ASSERT_TRUE(reached);
            }
            host.processor->getStateInformation(state);
            gate->open();
        }

        CaptureHost restored(rate);
        restored.processor->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
        const auto saved = savedProject(*restored.processor);
        const auto& savedAudio = saved.audioData.waveform;
        ASSERT_EQ(saved.audioData.sampleRate, 44100);
        ASSERT_GE(savedAudio.getNumSamples(), static_cast<int>(5.9 * kRate)) << "the take is not in the saved state";
        EXPECT_GT(savedAudio.toBuffer().getMagnitude(0, static_cast<int>(5.2 * kRate), static_cast<int>(0.5 * kRate)), 0.1f);

        ASSERT_TRUE(analysedThrough(restored, 5.9));
        const auto* project = restored.processor->getRestoredProject();
        EXPECT_GT(project->audioData.waveform.toBuffer().getMagnitude(0, static_cast<int>(5.2 * kRate), static_cast<int>(0.5 * kRate)),
                  0.1f);
        EXPECT_DOUBLE_EQ(project->audioData.timelineOffsetSeconds, earlierTake ? 1.0 : 5.0);
        // Notes starting in the second recorded from `seconds` on (an onset may read a frame early).
        const auto notesFrom = [project](double seconds) {
            return std::count_if(project->notes.begin(), project->notes.end(), [seconds](const Note& n) {
                return n.startFrame >= std::lround((seconds - 0.1) * kRate / 512.0)
                       && n.startFrame < std::lround((seconds + 1.0) * kRate / 512.0);
            });
        };
        EXPECT_GT(notesFrom(5.0), 0) << "the take was analysed";
        if (earlierTake)
        {
            EXPECT_GT(notesFrom(1.0), 0) << "the earlier take kept its notes";
        }
        expectMergeInvariants(*project);
        EXPECT_TRUE(restored.processor->hasAnalyzedRestoredProjectFlag());
    }
}

// The host stops while it saves, and the save waits for the state of the last edit, whose write
// is held on its own thread. A save on a host thread of its own meets the take handed over on the
// message thread; Ardour and JUCE's plug-in host save on the message thread, where the take that
// ended meanwhile (or just before, the hand-off not yet run) waits in the capture. Each save
// returns while the write is still held, and holds the edit and the take.
TEST_F(PluginCaptureAnalysisTest, ATakeThatEndsWhileASaveWaitsForTheStateWriterIsInTheSave)
{
    enum class Save
    {
        onAHostThread,
        onTheMessageThreadAsTheTakeEnds,
        onTheMessageThreadRightAfterTheTakeEnded
    };
    for (const auto row : { Save::onAHostThread, Save::onTheMessageThreadAsTheTakeEnds,
                            Save::onTheMessageThreadRightAfterTheTakeEnded })
    {
        SCOPED_TRACE(static_cast<int>(row));
        RecordingView view;
        CaptureHost host;
        host.record(1.0, 1.0);
        ASSERT_TRUE(analysed(host));
        host.processor->setMainComponent(&view);
        auto writes = std::make_shared<StateArchiveWrites>();
        host.processor->setStateArchiveWriteHook([writes] { writes->hook(); });
        ASSERT_TRUE(message_loop::pumpUntil([&host] { return host.processor->isStateArchivePrepared(); }, 60000));

        GateOpenedOnExit held;
        const auto gate = held.gate;
        writes->holdNext(gate);
        view.getProject()->notes.front().volumeDb = -6.0f;
        host.processor->updateProjectStateFromEditor(*view.getProject());
        ASSERT_TRUE(gate->waitUntilReached()) << "the edit's state is not written on its own thread";
        host.capture().arm();

        juce::MemoryBlock state;
        if (row == Save::onAHostThread)
        {
            host.play(5.0, 1.0);
            HostThreadSave save(*host.processor);
            while (! save.started.load())
                std::this_thread::yield();
            host.stop();
            const bool returnedWhileHeld = message_loop::pumpUntil(
                [&] {
                    host.processor->deliverCaptureReports(); // the capture timer
                    return save.done.load();
                },
                60000);
            gate->open();
            save.thread.join();
            EXPECT_TRUE(returnedWhileHeld) << "the save waited for the held write of an older change";
            state = save.state;
        }
        else
        {
            // The message thread waits in the save: the write is let go of once the take ended.
            const bool endsDuringTheSave = row == Save::onTheMessageThreadAsTheTakeEnds;
            if (! endsDuringTheSave)
            {
                host.play(5.0, 1.0);
                host.stop();
            }
            std::atomic<bool> saving { false };
            std::thread audio([&] {
                while (! saving.load())
                    std::this_thread::yield();
                if (endsDuringTheSave)
                {
                    host.play(5.0, 1.0);
                    host.stop();
                }
                gate->open();
            });
            saving.store(true);
            host.processor->getStateInformation(state);
            audio.join();
        }

        CaptureHost restored;
        restored.processor->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
        const auto saved = savedProject(*restored.processor);
        const auto& savedAudio = saved.audioData.waveform;
        EXPECT_GE(savedAudio.getNumSamples(), static_cast<int>(5.9 * kRate)) << "the take is not in the saved state";
        if (savedAudio.getNumSamples() >= static_cast<int>(5.9 * kRate))
        {
            EXPECT_GT(savedAudio.toBuffer().getMagnitude(0, static_cast<int>(5.2 * kRate), static_cast<int>(0.5 * kRate)), 0.1f);
        }
        EXPECT_TRUE(std::any_of(saved.notes.begin(), saved.notes.end(), [](const Note& n) { return n.volumeDb == -6.0f; }))
            << "the edit is not in the saved state";
        ASSERT_TRUE(analysed(host));
        host.processor->setMainComponent(nullptr);
        host.processor->setStateArchiveWriteHook({});
    }
}

// A host restores a state holding a project (a preset or a snapshot recalled) while a take
// recorded before it is analysed and another waits for that analysis, with the editor open or
// closed: the restore wins. The analysis, let go of after the restore, files nothing into the
// restored project, the waiting take is not laid into it, and the project, the view and the saved
// state hold the restored take alone.
TEST_F(PluginCaptureAnalysisTest, ARestoreWhileATakeIsAnalysedWinsOverTheTake)
{
    constexpr int restoredSamples = 3 * 44100;
    const auto restoredState = stateHolding(makeAnalysedProject(3.0));
    for (const bool editorOpen : { false, true })
    {
        SCOPED_TRACE(editorOpen ? "editor open" : "editor closed");
        RecordingView view;
        CaptureHost host;
        if (editorOpen)
            host.processor->setMainComponent(&view);
        Gate gate;
        ASSERT_TRUE(host.recordWithItsAnalysisHeld(gate, 5.0, 1.0));
        host.record(8.0, 1.0);
        host.processor->deliverCaptureReports(); // waits for the first
        host.processor->setStateInformation(restoredState.getData(), static_cast<int>(restoredState.getSize()));
        gate.open();
        auto* controller = host.processor->getHeadlessController();
        ASSERT_TRUE(message_loop::pumpUntil(
            [&] {
                host.processor->deliverCaptureReports();
                return ! controller->isLoading();
            },
            180000));
        message_loop::drain();

        EXPECT_FALSE(host.processor->isAnalysisRunning());
        ASSERT_NE(host.processor->getRestoredProject(), nullptr);
        EXPECT_EQ(host.processor->getRestoredProject()->audioData.waveform.getNumSamples(), restoredSamples)
            << "the take analysed before the restore was filed into it";
        EXPECT_EQ(savedProject(*host.processor).audioData.waveform.getNumSamples(), restoredSamples);
        if (editorOpen)
        {
            ASSERT_NE(view.getProject(), nullptr);
            EXPECT_EQ(view.getProject()->audioData.waveform.getNumSamples(), restoredSamples);
            host.processor->setMainComponent(nullptr);
        }
        host.processor->getHeadlessController()->setStepHook({});
    }
}

// A host restores a state holding a project while a render of the instance's project runs (the
// host automated Pitch Offset with the editor closed, or the user edited in it): the restore
// wins. The render, let go of after the restore, files nothing, and the project, the view and the
// saved state hold the restored take as it was saved.
TEST_F(PluginCaptureAnalysisTest, ARestoreWhileARenderRunsWinsOverTheRender)
{
    constexpr int restoredSamples = 3 * 44100;
    const auto restoredState = stateHolding(makeAnalysedProject(3.0));
    for (const bool editorOpen : { false, true })
    {
        SCOPED_TRACE(editorOpen ? "the view's render" : "a host parameter's render with the editor closed");
        RecordingView view;
        CaptureHost host;
        host.record(1.0, 2.0);
        ASSERT_TRUE(analysed(host));
        auto* controller = host.processor->getHeadlessController();
        HeldRender render(*controller);
        if (editorOpen)
        {
            host.processor->setMainComponent(&view);
            view.getProject()->notes.front().dirty = true;
            view.getProject()->notes.front().setPitchOffset(2.0f);
            host.processor->updateProjectStateFromEditor(*view.getProject());
            host.processor->requestPluginProjectRender(*view.getProject());
        }
        else
        {
            setParameter(*host.processor, "pitchOffset", 2.0f);
            host.playBlock(0, false);
            host.processor->deliverViewReports();
        }
        ASSERT_TRUE(render.started()) << "no render started";

        host.processor->setStateInformation(restoredState.getData(), static_cast<int>(restoredState.getSize()));
        render.open();
        ASSERT_TRUE(message_loop::pumpUntil([&] { return ! controller->getIncrementalSynthesizer()->isRunning(); }, 180000));
        message_loop::drain();

        const auto* project = host.processor->getRestoredProject();
        ASSERT_NE(project, nullptr);
        EXPECT_EQ(project->audioData.waveform.getNumSamples(), restoredSamples) << "the render filed its project";
        EXPECT_FLOAT_EQ(project->globalPitchOffset, 0.0f);
        const auto saved = savedProject(*host.processor);
        EXPECT_EQ(saved.audioData.waveform.getNumSamples(), restoredSamples);
        EXPECT_TRUE(std::all_of(saved.notes.begin(), saved.notes.end(), [](const Note& n) { return n.pitchOffset == 0.0f; }));
        if (editorOpen)
        {
            ASSERT_NE(view.getProject(), nullptr);
            EXPECT_EQ(view.getProject()->audioData.waveform.getNumSamples(), restoredSamples);
            host.processor->setMainComponent(nullptr);
        }
    }
}

// The user edits with the editor open and records the next phrase while the edit is rendered;
// the take ends and is handed over while the render is held mid-way. Both land: the take joins
// the project with the edit, in the project, the view and the saved state.
TEST_F(PluginCaptureAnalysisTest, ATakeHandedOverWhileARenderRunsJoinsTheEditedProject)
{
    RecordingView view;
    CaptureHost host;
    host.record(1.0, 2.0);
    ASSERT_TRUE(analysed(host));
    host.processor->setMainComponent(&view);
    auto* controller = host.processor->getHeadlessController();
    HeldRender render(*controller);
    auto& note = view.getProject()->notes.front();
    const int editedStart = note.startFrame;
    note.dirty = true;
    note.setPitchOffset(2.0f);
    host.processor->updateProjectStateFromEditor(*view.getProject());
    host.processor->requestPluginProjectRender(*view.getProject());
    ASSERT_TRUE(render.started()) << "no render started";

    host.record(5.0, 1.0);
    host.processor->deliverCaptureReports();
    EXPECT_TRUE(host.processor->isAnalysisRunning());
    render.open();
    ASSERT_TRUE(analysed(host));
    ASSERT_TRUE(message_loop::pumpUntil([&] { return ! controller->getIncrementalSynthesizer()->isRunning(); }, 180000));
    message_loop::drain();

    const auto saved = savedProject(*host.processor);
    const auto* project = host.processor->getRestoredProject();
    ASSERT_NE(project, nullptr);
    for (const auto* p : { project, &saved, static_cast<const Project*>(view.getProject()) })
    {
        const auto& audio = p->audioData.waveform;
        ASSERT_GE(audio.getNumSamples(), static_cast<int>(5.9 * kRate)) << "the take is not in";
        EXPECT_GT(audio.toBuffer().getMagnitude(0, static_cast<int>(5.2 * kRate), static_cast<int>(0.5 * kRate)), 0.1f);
        const auto edited = std::find_if(p->notes.begin(), p->notes.end(),
                                         [editedStart](const Note& n) { return n.startFrame == editedStart; });
        ASSERT_NE(edited, p->notes.end());
        EXPECT_FLOAT_EQ(edited->pitchOffset, 2.0f) << "the edit is lost";
    }
    host.processor->setMainComponent(nullptr);
}

// The host saves while an edit is rendered (Ardour's backup, or a save right after the edit) and
// the session is loaded again later: the saved state holds the edit, and the instance restored
// from it plays the edit rendered, not the take as recorded under the edited note.
TEST_F(PluginCaptureAnalysisTest, AnEditSavedWhileItIsRenderedIsRenderedAfterTheRestore)
{
    juce::MemoryBlock state;
    int editedStart = 0, editedEnd = 0;
    std::vector<float> recorded;
    // How far `played` moved from the take as recorded under the edited note.
    const auto movedUnderTheNote = [&](const std::vector<float>& played) {
        float largest = 0.0f;
        const auto end = std::min({ static_cast<size_t>(editedEnd) * 512, recorded.size(), played.size() });
        for (auto i = static_cast<size_t>(editedStart) * 512; i < end; ++i)
            largest = std::max(largest, std::abs(played[i] - recorded[i]));
        return largest;
    };
    {
        RecordingView view;
        CaptureHost host;
        host.record(1.0, 2.0);
        ASSERT_TRUE(analysed(host));
        recorded = host.processor->getRestoredProject()->audioData.waveform.channelSamples(0);
        host.processor->setMainComponent(&view);
        auto* controller = host.processor->getHeadlessController();
        HeldRender render(*controller);
        auto& note = view.getProject()->notes.front();
        editedStart = note.startFrame;
        editedEnd = note.endFrame;
        note.dirty = true;
        note.setPitchOffset(3.0f);
        host.processor->updateProjectStateFromEditor(*view.getProject());
        host.processor->requestPluginProjectRender(*view.getProject());
        ASSERT_TRUE(render.started()) << "no render started";
        host.processor->getStateInformation(state);
        render.open();
        ASSERT_TRUE(message_loop::pumpUntil([&] { return ! controller->getIncrementalSynthesizer()->isRunning(); }, 180000));
        message_loop::drain();
        ASSERT_GT(movedUnderTheNote(host.processor->getRestoredProject()->audioData.waveform.channelSamples(0)), 0.05f)
            << "the render left the note as recorded";
        host.processor->setMainComponent(nullptr);
    }

    CaptureHost restored;
    restored.processor->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    // What is marked for a render is rendered: the mark goes once the render is filed.
    ASSERT_TRUE(message_loop::pumpUntil(
        [&] {
            const auto* p = restored.processor->getRestoredProject();
            return p != nullptr && ! p->hasF0DirtyRange();
        },
        180000));
    message_loop::drain();
    const auto* project = restored.processor->getRestoredProject();
    ASSERT_NE(project, nullptr);
    EXPECT_FLOAT_EQ(project->notes.front().pitchOffset, 3.0f);
    EXPECT_GT(movedUnderTheNote(project->audioData.waveform.channelSamples(0)), 0.05f)
        << "the restored instance plays the take as recorded under the edited note";
}

// The user edits and closes the session while the edit is rendered: the host destroys the
// instance (Ardour on its message thread, an LV2 host on its own) while the render is held on its
// worker. The destruction ends or leaves that render without it reaching the freed instance.
TEST_F(PluginCaptureAnalysisTest, DestroyedWhileARenderIsHeldOnItsWorker)
{
    for (const bool onAHostThread : { false, true })
    {
        SCOPED_TRACE(onAHostThread ? "on a host thread" : "on the message thread");
        RecordingView view;
        CaptureHost host;
        host.record(1.0, 2.0);
        ASSERT_TRUE(analysed(host));
        host.processor->setMainComponent(&view);
        HeldRender render(*host.processor->getHeadlessController());
        view.getProject()->notes.front().dirty = true;
        view.getProject()->notes.front().setPitchOffset(2.0f);
        host.processor->updateProjectStateFromEditor(*view.getProject());
        host.processor->requestPluginProjectRender(*view.getProject());
        ASSERT_TRUE(render.started()) << "no render started";
        host.processor->setMainComponent(nullptr); // the editor goes first

        std::atomic<bool> destroyed { false };
        std::thread destroyer;
        if (onAHostThread)
            destroyer = std::thread([&] {
                host.processor.reset();
                destroyed.store(true);
            });
        else
        {
            // The message thread cannot let the render go while it destroys: a helper does, once
            // the destruction returned or has had a while to wait for the render.
            destroyer = std::thread([&] {
                const auto until = juce::Time::getMillisecondCounter() + 2000;
                while (! destroyed.load() && juce::Time::getMillisecondCounter() < until)
                    std::this_thread::yield();
                render.open();
            });
            host.processor.reset();
            destroyed.store(true);
        }
        message_loop::pumpUntil([&] { return destroyed.load(); }, 2000);
        render.open();
        EXPECT_TRUE(message_loop::pumpUntil([&] { return destroyed.load(); }, 60000));
        destroyer.join();
        message_loop::drain();
    }
}

// The user opens or closes the editor while a take is analysed: the take lands in the project,
// the saved state and the view open by then.
TEST_F(PluginCaptureAnalysisTest, AnEditorOpenedOrClosedWhileATakeIsAnalysedGetsOrLeavesTheTake)
{
    for (const bool opened : { true, false })
    {
        SCOPED_TRACE(opened ? "opened" : "closed");
        RecordingView view;
        CaptureHost host;
        host.record(1.0, 1.0);
        ASSERT_TRUE(analysed(host));
        if (! opened)
            host.processor->setMainComponent(&view);
        Gate gate;
        ASSERT_TRUE(host.recordWithItsAnalysisHeld(gate, 5.0, 1.0));
        host.processor->setMainComponent(opened ? &view : nullptr);
        gate.open();
        ASSERT_TRUE(analysed(host));

        std::vector<const Project*> holders { host.processor->getRestoredProject() };
        const auto saved = savedProject(*host.processor);
        holders.push_back(&saved);
        if (opened)
            holders.push_back(view.getProject());
        for (const auto* p : holders)
        {
            ASSERT_NE(p, nullptr);
            const auto& audio = p->audioData.waveform;
            ASSERT_GE(audio.getNumSamples(), static_cast<int>(5.9 * kRate)) << "the take is not in";
            EXPECT_GT(audio.toBuffer().getMagnitude(0, static_cast<int>(5.2 * kRate), static_cast<int>(0.5 * kRate)), 0.1f);
            EXPECT_GT(audio.toBuffer().getMagnitude(0, static_cast<int>(1.2 * kRate), static_cast<int>(0.5 * kRate)), 0.1f);
        }
        host.processor->setMainComponent(nullptr);
        host.processor->getHeadlessController()->setStepHook({});
    }
}

// Stopping the host hands the ended take to its analysis in one message: copying the take out of
// the capture and again for the analysis held Ardour's window about a second on a 5-minute take.
// The analysis is held before it reads the take; the hand-off has added no copy of it meanwhile.
TEST_F(PluginCaptureAnalysisTest, AnEndedTakeIsHandedToItsAnalysisWithoutACopyOnTheMessageThread)
{
    CaptureHost host;
    auto gate = std::make_shared<Gate>();
    host.processor->getHeadlessController()->setStepHook([gate](const juce::String& step) {
        if (step == "hostaudio")
            gate->wait();
    });
    constexpr double seconds = 30.0;
    // Reports are delivered while recording, as the capture timer does: the live waveform then
    // comes in small chunks and only the hand-off is left for the last delivery.
    host.capture().arm();
    auto at = static_cast<juce::int64>(2.0 * kRate);
    const auto end = at + static_cast<juce::int64>(seconds * kRate);
    for (int block = 1; at < end; at += kBlock, ++block)
    {
        host.playBlock(at);
        if (block % 16 == 0)
            host.processor->deliverCaptureReports();
    }
    host.stop();
    const auto before = forked_child::residentBytes();
    host.processor->deliverCaptureReports();
    const auto grown = forked_child::residentBytes() - before;
    const bool reached = gate->waitUntilReached();
    gate->open();
    ASSERT_TRUE(reached);
    EXPECT_TRUE(host.processor->isAnalysisRunning());
    const auto takeBytes = static_cast<std::int64_t>(2 * seconds * kRate * sizeof(float));
    EXPECT_LT(grown, takeBytes / 4) << "resident growth " << grown << " for a take of " << takeBytes;
}

// Filing an analysed take lets go of its buffer off the message thread: unmapping a 5-minute
// take's pages took 6-17 ms of the filing message, more for a longer take. The release thread is
// held before it lets go; what it holds is the whole take, and the last reference to it.
TEST_F(PluginCaptureAnalysisTest, AFiledTakeIsFreedOffTheMessageThread)
{
    CaptureHost host;
    auto gate = std::make_shared<Gate>();
    std::atomic<int> heldSamples { 0 };
    std::atomic<long> heldReferences { 0 };
    host.processor->setTakeReleaseHookForTesting(
        [gate, &heldSamples, &heldReferences](const std::shared_ptr<const void>& value) {
            heldReferences = value.use_count();
            heldSamples = static_cast<const juce::AudioBuffer<float>*>(value.get())->getNumSamples();
            gate->wait();
        });
    constexpr double seconds = 3.0;
    host.record(1.0, seconds);
    ASSERT_TRUE(analysed(host));
    // The take is handed to the release thread by a message of its own.
    const bool reached = message_loop::pumpUntil([&heldSamples] { return heldSamples.load() > 0; }, 60000);
    const int samples = heldSamples;
    const long references = heldReferences;
    gate->open();
    ASSERT_TRUE(reached) << "the message thread let go of the filed take itself";
    EXPECT_NEAR(samples, seconds * kRate, kBlock);
    EXPECT_EQ(references, 1) << "the take was still held elsewhere, and freed there";
}

// The analysis reads a take in frames of 512 samples; the project places its frames on the same
// grid. A take that starts between two frames of the project (2 s is 136 samples past one) must
// still have every frame where the audio it was read from lies, or the vocoder renders its notes
// that far off the recording. The voice trembles 15 times a second, so its frames differ.
TEST_F(PluginCaptureAnalysisTest, TakesAreAnalysedOnTheProjectsFrameGrid)
{
    for (const double rate : { 44100.0, 48000.0 })
    {
        SCOPED_TRACE(rate);
        CaptureHost host(rate);
        host.signal = [](juce::int64 at, double r) {
            const double t = static_cast<double>(at) / r;
            return static_cast<float>((0.6 + 0.4 * std::sin(2.0 * juce::MathConstants<double>::pi * 15.0 * t))
                                      * voiceAt(at, r));
        };
        host.record(2.0, 2.0);
        ASSERT_TRUE(analysed(host));

        const auto& audio = host.processor->getRestoredProject()->audioData;
        ASSERT_EQ(audio.sampleRate, 44100);
        const std::vector<float> samples = audio.waveform.channelSamples(0);
        const auto mel = MelSpectrogram(44100, 2048, 512, 128, 40.0f, 16000.0f).compute(samples.data(), samples.size());
        float largest = 0.0f;
        for (auto frame = static_cast<size_t>(2.5 * kRate / 512); frame < static_cast<size_t>(3.5 * kRate / 512); ++frame)
            for (size_t band = 0; band < 128; ++band)
                largest = std::max(largest, std::abs(mel[frame][band] - audio.melSpectrogram[frame][band]));
        EXPECT_LT(largest, 1.0e-3) << "the frames lie off the audio they were read from";
        EXPECT_DOUBLE_EQ(audio.timelineOffsetSeconds, 2.0);
    }
}

// The user edits while the next take is analysed (a note, or the host automates Pitch Offset),
// with the editor open or closed: the take joins the project as it is when its analysis ends,
// and the parameter, the project and the saved state agree.
TEST_F(PluginCaptureAnalysisTest, EditsMadeWhileTheNextTakeIsAnalysedAreKept)
{
    for (const bool editorOpen : { true, false })
    {
        SCOPED_TRACE(editorOpen ? "editor open" : "editor closed");
        RecordingView view;
        CaptureHost host;
        host.record(1.0, 1.0);
        ASSERT_TRUE(analysed(host));
        if (editorOpen)
            host.processor->setMainComponent(&view);

        Gate gate;
        ASSERT_TRUE(host.recordWithItsAnalysisHeld(gate, 5.0, 1.0));

        int editedStart = -1;
        if (editorOpen)
        {
            auto& note = view.getProject()->notes.front();
            note.volumeDb = -6.0f;
            editedStart = note.startFrame;
            host.processor->updateProjectStateFromEditor(*view.getProject());
        }
        setParameter(*host.processor, "pitchOffset", 3.0f);
        host.playBlock(0, false);
        host.processor->deliverViewReports();
        gate.open();
        ASSERT_TRUE(analysed(host));

        const auto saved = savedProject(*host.processor);
        const auto* project = host.processor->getRestoredProject();
        ASSERT_NE(project, nullptr);
        EXPECT_GT(project->audioData.waveform.toBuffer().getMagnitude(0, static_cast<int>(5.2 * kRate), static_cast<int>(0.5 * kRate)),
                  0.1f); // the take is in
        EXPECT_FLOAT_EQ(rawParameter(*host.processor, "pitchOffset"), 3.0f);
        EXPECT_FLOAT_EQ(project->globalPitchOffset, 3.0f);
        EXPECT_FLOAT_EQ(saved.globalPitchOffset, 3.0f);
        if (editorOpen)
        {
            EXPECT_FLOAT_EQ(view.getProject()->globalPitchOffset, 3.0f);
            for (const auto* p : { project, &saved, static_cast<const Project*>(view.getProject()) })
            {
                const auto edited = std::find_if(p->notes.begin(), p->notes.end(),
                                                 [editedStart](const Note& n) { return n.startFrame == editedStart; });
                ASSERT_NE(edited, p->notes.end());
                EXPECT_FLOAT_EQ(edited->volumeDb, -6.0f);
            }
            host.processor->setMainComponent(nullptr);
        }
        host.processor->getHeadlessController()->setStepHook({});
    }
}

// Ardour automates Pitch Offset and Formant Shift with the editor closed: the processor's project
// and the saved state take them, and the voice is rendered again with them and played so, whether
// the instance captured the take or was restored from a session that holds it. A change of the
// Formant Shift alone renders the take again too: its formants move, its pitch stays.
TEST_F(PluginCaptureAnalysisTest, HostParametersApplyWithTheEditorClosed)
{
    for (const bool restored : { false, true })
    {
        SCOPED_TRACE(restored ? "restored from a saved state" : "captured in this instance");
        CaptureHost recorder;
        recorder.signal = [](juce::int64 at, double r) { return vowelAt(at, r); };
        recorder.record(1.0, 1.0);
        ASSERT_TRUE(analysed(recorder));

        CaptureHost restoredHost;
        CaptureHost& host = restored ? restoredHost : recorder;
        if (restored)
        {
            juce::MemoryBlock state;
            recorder.processor->getStateInformation(state);
            host.processor->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
            ASSERT_TRUE(message_loop::pumpUntil([&host] {
                return host.processor->getRestoredProject() != nullptr && host.processor->hasAnalyzedRestoredProjectFlag();
            }));
        }

        const auto pitchAt = [](const Project& project, double seconds) {
            const auto& wave = project.audioData.waveform;
            const std::vector<float> samples = wave.channelSamples(0);
            return PitchTracker().estimate(samples, static_cast<std::size_t>(seconds * kRate));
        };
        const double before = pitchAt(*host.processor->getRestoredProject(), 1.5);
        ASSERT_GT(before, 200.0);

        std::vector<float> previous;
        for (const auto& step : voiceParameterSteps)
        {
            SCOPED_TRACE(testing::Message() << "pitch offset " << step.pitchOffset << ", formant shift " << step.formantShift);
            setParameter(*host.processor, "pitchOffset", step.pitchOffset);
            setParameter(*host.processor, "formantShift", step.formantShift);
            host.playBlock(0, false);
            ASSERT_TRUE(message_loop::pumpUntil(
                [&host, step] {
                    const auto* p = host.processor->getRestoredProject();
                    return p != nullptr && p->globalPitchOffset == step.pitchOffset
                           && p->formantShift == step.formantShift && ! p->hasF0DirtyRange();
                },
                60000));

            const double ratio = std::exp2(step.pitchOffset / 12.0);
            EXPECT_NEAR(pitchAt(*host.processor->getRestoredProject(), 1.5) / before, ratio, 0.01);
            const auto played = host.playedAround(1.5);
            EXPECT_NEAR(PitchTracker().estimate(played, played.size() / 2) / before, ratio, 0.01);
            if (! previous.empty())
            {
                // The formants heard move by the change (3 semitones), within half of it.
                const double moved = FormantMeter::semitonesMoved(previous, played);
                EXPECT_NEAR(moved, 3.0, 1.5);
            }
            const auto saved = savedProject(*host.processor);
            EXPECT_FLOAT_EQ(saved.globalPitchOffset, step.pitchOffset);
            EXPECT_FLOAT_EQ(saved.formantShift, step.formantShift);
            previous = played;
        }
    }
}

// Formant Shift set while a take is analysed marks the whole project for a render, which must run
// once the take is in: in the instance itself, and in one restored from a state saved meanwhile
// (its clips then may not carry the stored shift, and the restore analyses the take again first).
// The first take then plays its formants moved; an open view is asked to render instead.
TEST_F(PluginCaptureAnalysisTest, AFormantShiftMarkedDuringAnAnalysisIsRenderedOnceTheTakeIsIn)
{
    struct Case
    {
        const char* name;
        bool restored;
        bool viewOpen;
    };
    const Case cases[] = {
        { "in the instance that analyses", false, false },
        { "restored, editor closed", true, false },
        { "restored, editor open", true, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Gate gate;
        CaptureHost recorder;
        const juce::ScopeGuard release { [&] { gate.open(); } }; // before the recorder joins its workers
        recorder.signal = [](juce::int64 at, double r) { return vowelAt(at, r); };
        recorder.record(1.0, 1.0);
        ASSERT_TRUE(analysed(recorder));
        const auto unshifted = recorder.playedAround(1.5);

        ASSERT_TRUE(recorder.recordWithItsAnalysisHeld(gate, 3.0, 1.0));
        setParameter(*recorder.processor, "formantShift", 4.0f);
        recorder.playBlock(0, false);
        recorder.processor->deliverViewReports();
        ASSERT_TRUE(recorder.processor->getRestoredProject()->hasF0DirtyRange());

        CaptureHost restoredHost;
        RecordingView view;
        CaptureHost& host = c.restored ? restoredHost : recorder;
        if (c.restored)
        {
            juce::MemoryBlock state;
            recorder.processor->getStateInformation(state);
            if (c.viewOpen)
                host.processor->setMainComponent(&view);
            host.processor->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
        }
        gate.open();
        // Analysed (again, when restored): the second take is in.
        ASSERT_TRUE(analysedThrough(host, 3.9));
        EXPECT_FLOAT_EQ(host.processor->getRestoredProject()->formantShift, 4.0f);
        if (c.viewOpen)
        {
            message_loop::drain();
            EXPECT_EQ(view.resyntheses, 1) << "the view was not asked to render the marked take";
            host.processor->setMainComponent(nullptr);
            continue;
        }
        const bool rendered = message_loop::pumpUntil(
            [&host] {
                const auto* p = host.processor->getRestoredProject();
                return ! p->hasF0DirtyRange() && ! host.processor->getHeadlessController()->isRendering();
            },
            60000);
        EXPECT_TRUE(rendered) << "the marked take was never rendered";
        if (! rendered)
            continue;
        const auto played = host.playedAround(1.5);
        EXPECT_NEAR(FormantMeter::semitonesMoved(unshifted, played), 4.0, 2.0);
    }
}

// A take recorded after the host set Pitch Offset joins a project that plays with it: the take is
// rendered with it too, not played as recorded.
TEST_F(PluginCaptureAnalysisTest, ATakeRecordedAfterAPitchOffsetPlaysWithIt)
{
    CaptureHost host;
    host.signal = [](juce::int64 at, double r) { return vowelAt(at, r); };
    host.record(1.0, 1.0);
    ASSERT_TRUE(analysed(host));
    setParameter(*host.processor, "pitchOffset", 2.0f);
    host.playBlock(0, false);
    const auto rendered = [&host] {
        return message_loop::pumpUntil(
            [&host] {
                const auto* p = host.processor->getRestoredProject();
                return p->globalPitchOffset == 2.0f && ! p->hasF0DirtyRange()
                       && ! host.processor->getHeadlessController()->isRendering();
            },
            60000);
    };
    ASSERT_TRUE(rendered());

    host.record(3.0, 1.0);
    ASSERT_TRUE(analysed(host));
    ASSERT_TRUE(rendered());
    // The voice as recorded around 3.5 s, and as played there.
    std::vector<float> recorded;
    const auto from = static_cast<juce::int64>(3.5 * kRate) - 16 * kBlock;
    for (juce::int64 i = 0; i < 32 * kBlock; ++i)
        recorded.push_back(vowelAt(from + i, kRate));
    const auto played = host.playedAround(3.5);
    EXPECT_NEAR(PitchTracker().estimate(played, played.size() / 2) / PitchTracker().estimate(recorded, recorded.size() / 2),
                std::exp2(2.0 / 12.0), 0.01);
}

// Ardour quits without asking when the plug-in never says its state changed: a take, its
// finished analysis, an edit and its render each say so.
TEST_F(PluginCaptureAnalysisTest, TakesAnalysesAndEditsTellTheHostTheStateChanged)
{
    StateChangeCounter counter;
    RecordingView view;
    CaptureHost host;
    host.processor->addListener(&counter);

    host.record(1.0, 1.0);
    host.processor->deliverCaptureReports();
    ASSERT_TRUE(host.processor->isAnalysisRunning());
    EXPECT_GE(counter.changes.load(), 1) << "the take";

    int seen = counter.changes.load();
    ASSERT_TRUE(analysed(host));
    EXPECT_GT(counter.changes.load(), seen) << "the finished analysis";

    host.processor->setMainComponent(&view);
    seen = counter.changes.load();
    view.getProject()->notes.front().volumeDb = -6.0f;
    view.getProject()->notes.front().dirty = true;
    host.processor->updateProjectStateFromEditor(*view.getProject());
    EXPECT_GT(counter.changes.load(), seen) << "the edit";

    seen = counter.changes.load();
    host.processor->requestPluginProjectRender(*view.getProject());
    ASSERT_TRUE(message_loop::pumpUntil([&view] { return ! view.renders.empty(); }, 180000));
    ASSERT_TRUE(view.renders.front());
    EXPECT_GT(counter.changes.load(), seen) << "the filed render";

    host.processor->setMainComponent(nullptr);
    host.processor->removeListener(&counter);
}

// Hosts ask to save on quit once told the state changed: opening and closing the editor (Ardour
// makes and drops the view three times while it loads a session) must not say so, while an edit
// or a take still does.
TEST_F(PluginCaptureAnalysisTest, OnlyChangesTellTheHostWhenTheViewDetaches)
{
    const auto take = archiveOf(makeAnalysedProject(0.5));
    juce::MemoryBlock saved;
    {
        CaptureHost source;
        ASSERT_TRUE(source.processor->restorePersistentProjectState(take.getData(), take.getSize()));
        source.processor->getStateInformation(saved);
    }

    struct Case
    {
        const char* name;
        bool restoresSavedState; // the host restores a saved state with a take first
        int openings;            // views attached and detached in turn
        bool edits;              // the user edits in the first view
        bool files;              // the view files its edit (as it does after every gesture)
        bool records;            // a take is recorded and analysed while the first view is attached
        bool reports;            // the host is told the state changed
    };
    const std::vector<Case> cases {
        { "a fresh instance opened and closed", false, 1, false, false, false, false },
        { "a saved take opened and closed", true, 1, false, false, false, false },
        { "a saved take opened and closed three times", true, 3, false, false, false, false },
        { "a filed edit", true, 1, true, true, false, true },
        { "a change the view did not file", true, 1, true, false, false, true },
        { "a take analysed while the view is open", false, 1, false, false, true, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CaptureHost host;
        StateChangeCounter counter;
        if (c.restoresSavedState)
        {
            host.processor->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
            ASSERT_TRUE(message_loop::pumpUntil([&host] { return host.processor->getRestoredProject() != nullptr; }));
        }
        host.processor->addListener(&counter);
        for (int i = 0; i < c.openings; ++i)
        {
            RecordingView view;
            host.processor->setMainComponent(&view);
            if (i == 0 && c.edits)
            {
                view.getProject()->globalPitchOffset = 2.0f;
                if (c.files)
                    host.processor->updateProjectStateFromEditor(*view.getProject());
            }
            if (i == 0 && c.records)
            {
                host.record(1.0, 1.0);
                ASSERT_TRUE(analysed(host));
            }
            host.processor->setMainComponent(nullptr);
        }
        EXPECT_EQ(counter.changes.load() > 0, c.reports) << counter.changes.load() << " reports";
        host.processor->removeListener(&counter);
    }
}

// The analysis works at 44.1 kHz: a take recorded at another host rate goes there and back, and
// must still play where it was recorded, to the sample; so must its notes once the vocoder has
// rendered every one of them.
TEST_F(PluginCaptureAnalysisTest, ATakePlaysBackWhereItWasRecordedAtEveryHostRate)
{
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE(rate);
        CaptureHost host(rate);
        host.record(2.0, 2.0);
        ASSERT_TRUE(analysed(host));
        message_loop::drain();

        // Half a second from the take's middle (after the transport start's fade) against what
        // should play at the same host samples: the lag (of a few samples earlier or later) that
        // fits best, and the mean squared error there.
        const auto fit = [&host, rate](const std::function<float(juce::int64)>& expected) {
            std::vector<float> played, wanted;
            const auto from = static_cast<juce::int64>(2.5 * rate);
            for (auto at = from - 8 * kBlock; at < from + static_cast<juce::int64>(0.5 * rate); at += kBlock)
            {
                const auto out = host.playBlock(at);
                for (int i = 0; i < kBlock && at >= from; ++i)
                {
                    played.push_back(out.getSample(0, i));
                    wanted.push_back(expected(at + i));
                }
            }
            constexpr int widest = 8;
            int bestLag = 0;
            double bestError = 0.0;
            for (int lag = -widest; lag <= widest; ++lag)
            {
                double error = 0.0;
                for (size_t i = widest; i + widest < played.size(); ++i)
                {
                    const double d = played[i] - wanted[static_cast<size_t>(static_cast<int>(i) - lag)];
                    error += d * d;
                }
                if (lag == -widest || error < bestError)
                {
                    bestError = error;
                    bestLag = lag;
                }
            }
            return std::make_pair(bestLag, bestError / static_cast<double>(played.size()));
        };
        const auto recorded = [rate](juce::int64 at) { return voiceAt(at, rate); };
        const auto asRecorded = fit(recorded);
        EXPECT_EQ(asRecorded.first, 0) << "samples late";
        EXPECT_LT(asRecorded.second, 1.0e-6);

        // Every note rendered (a volume change no one hears): the rendered take plays where the
        // project holds it, read at the host's position.
        RecordingView view;
        host.processor->setMainComponent(&view);
        for (auto& note : view.getProject()->notes)
        {
            note.volumeDb = 0.01f;
            note.dirty = true;
        }
        host.processor->requestPluginProjectRender(*view.getProject());
        ASSERT_TRUE(message_loop::pumpUntil([&view] { return ! view.renders.empty(); }, 180000));
        ASSERT_TRUE(view.renders.front());
        message_loop::drain();
        const auto& take = view.getProject()->audioData.waveform;
        const auto asRendered = fit([&take, rate](juce::int64 at) {
            const double exact = static_cast<double>(at) * 44100.0 / rate;
            const auto i = static_cast<int>(exact);
            const double t = exact - i;
            return static_cast<float>(take.getSample(0, i) * (1.0 - t) + take.getSample(0, i + 1) * t);
        });
        EXPECT_EQ(asRendered.first, 0) << "samples late, rendered";
        EXPECT_LT(asRendered.second, 1.0e-6);
        EXPECT_GT(fit(recorded).second, 1.0e-4) << "the vocoder's voice plays there, not the recording";
        host.processor->setMainComponent(nullptr);
    }
}

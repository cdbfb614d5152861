// The main view as the plug-ins see it, over a real headless controller, undo history and
// realtime player: plug-in-only operations in a standalone view, viewport and project restores,
// host loop, tempo, playhead and focus mirroring, host audio analysis and timeline moves.

#include "analysis/MelSpectrogram.h"
#include "engine/AudioEngine.h"
#include "engine/EditorController.h"
#include "engine/RealtimePitchProcessor.h"
#include "model/PitchUndoManager.h"
#include "model/ProjectSerializerTestSupport.h"
#include "services/PlatformPaths.h"
#include "support/Gate.h"
#include "support/MessageLoop.h"
#include "support/PrivateMount.h"
#include "support/ScopedUserFolders.h"
#include "ui/MainComponent.h"
#include "ui/MainViewFactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

namespace
{
using message_loop::pumpUntil;

// The tests count in whole samples at this rate: 0.1 s is 4410 samples and 2.0 s is 88200, so
// their sample offsets need no rounding.
constexpr int rate = 44100;

// A mono 220 Hz sine peaking at 0.3. It depends on nothing but its length, so a second call with
// the same seconds yields identical samples. The host audio test relies on that when it compares
// an installed take with a fresh tone.
juce::AudioBuffer<float> tone(double seconds)
{
    juce::AudioBuffer<float> audio(1, (int) std::lround(seconds * rate));
    for (int i = 0; i < audio.getNumSamples(); ++i)
        audio.setSample(0, i, 0.3f * std::sin((float) i * 2.0f * juce::MathConstants<float>::pi * 220.0f / rate));
    return audio;
}

// Views made here keep pointers to the controller, history and player below. The tests hold those
// views as locals, so they are destroyed before the fixture's members, and a view held longer than
// that would outlive what it is bound to.
class MainViewPluginInterfaceTest : public ::testing::Test
{
protected:
    // A plug-in view bound to the controller, history and player, with a take of `seconds`.
    std::unique_ptr<MainComponent> makePluginView(double seconds)
    {
        auto view = std::make_unique<MainComponent>(false);
        view->setSize(1038 + 0, 628);
        // Binding the controller gives the view a project to restore into. It has to come before
        // the snapshot below, because a view without a controller has no project and refuses the
        // restore.
        view->bindBackendController(&controller);
        view->bindUndoManager(&history);
        view->bindRealtimeProcessor(player);
        view->setOnProjectDataChanged([this] { ++dataChanges; });
        view->setAlertReporter([this](const juce::String& title, const juce::String&) { alerts.add(title); });
        if (seconds > 0.0)
        {
            Project take;
            take.audioData.waveform = tone(seconds);
            take.audioData.sampleRate = rate;
            // One pitch value per 512 samples, cut down to a whole count: a take of 1 s gives
            // 44100 / 512 = 86.1, so 86 frames.
            take.audioData.f0.assign((size_t) (seconds * rate / 512), 220.0f);
            EXPECT_TRUE(view->restoreProjectSnapshot(take));
        }
        // Restoring the take has already fired the change callback, so the count starts again here
        // and each test sees just the changes it causes itself.
        dataChanges = 0;
        return view;
    }

    // Declared first, so that JUCE's message thread set-up exists before the other members are
    // built and is torn down after them.
    const juce::ScopedJuceInitialiser_GUI gui;
    ScopedUserFolders folder;
    EditorController controller { false };
    PitchUndoManager history;
    RealtimePitchProcessor player;
    int dataChanges = 0;
    juce::StringArray alerts;
};

TEST_F(MainViewPluginInterfaceTest, PluginOnlyOperationsChangeNothingInAStandaloneView)
{
    // The operations run in this order on one and the same view, and the full set of checks
    // follows each of them. An effect that shows up late is therefore still caught, though under
    // the name of a later operation.
    const std::pair<const char*, std::function<void(IMainView&)>> operations[] = {
        { "bindBackendController", [this](IMainView& v) { v.bindBackendController(&controller); } },
        { "bindUndoManager", [this](IMainView& v) { v.bindUndoManager(&history); } },
        { "setHostAudio", [](IMainView& v) { v.setHostAudio(tone(0.5), rate, 1.0); } },
        { "updateHostAudioTimelineOffset", [](IMainView& v) { v.updateHostAudioTimelineOffset(2.0); } },
        { "clearHostAudio", [](IMainView& v) { v.clearHostAudio(); } },
        { "beginLiveRecording", [](IMainView& v) { v.beginLiveRecording(rate, 1.0); } },
        { "appendLiveRecordingAudio", [](IMainView& v) { v.appendLiveRecordingAudio(tone(0.1)); } },
        { "updatePlaybackPosition", [](IMainView& v) { v.updatePlaybackPosition(0.5); } },
        { "updateHostPlaybackState", [](IMainView& v) { v.updateHostPlaybackState(true); } },
        { "updateHostTimelineState", [](IMainView& v) { v.updateHostTimelineState(90.0, 3, 4); } },
        { "notifyHostStopped", [](IMainView& v) { v.notifyHostStopped(); } },
        { "triggerResynthesis", [](IMainView& v) { v.triggerResynthesis(); } },
    };
    // The shells see the view only through the interface, and delete it through it.
    std::unique_ptr<IMainView> owned = createMainView(true);
    IMainView& face = *owned;
    // One object seen two ways: calls go through the interface, while the cast gives the checks
    // access to the concrete view. Ownership stays with the interface pointer.
    auto* view = dynamic_cast<MainComponent*>(face.getComponent());
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->isStandaloneView());
    view->getEditorController()->getAudioEngine()->shutdownAudio();
    int changes = 0, edits = 0;
    face.setOnProjectDataChanged([&] { ++changes; });
    face.setOnPitchEditFinished([&] { ++edits; });
    auto* project = face.getProject();
    // The project is filled through its pointer instead of by a snapshot restore, which would fire
    // the change callback and spoil the expected count of zero.
    project->audioData.waveform = tone(1.0);
    project->audioData.f0.assign(86, 200.0f);
    const auto* ownController = view->getEditorController();
    const auto* ownHistory = view->getUndoManager();
    // A copy by value, taken after the waveform and pitch are filled in. The pointer keeps
    // following the live project, and this copy is what it must still equal after each operation.
    const auto before = *project;

    for (const auto& [name, operation] : operations)
    {
        SCOPED_TRACE(name);
        operation(face);
        // Draining runs whatever the operation posted to the message queue, and the timer callback
        // is then called by hand. A deferred effect thus has its chance to appear before the
        // checks.
        message_loop::drain();
        view->timerCallback();
        EXPECT_EQ(face.getProject(), project);
        EXPECT_EQ(view->getEditorController(), ownController);
        EXPECT_EQ(view->getUndoManager(), ownHistory);
        serializer_test::expectSameProject(before, *project);
        EXPECT_EQ(project->isModified(), before.isModified());
        EXPECT_FALSE(view->isPlayingNow());
        EXPECT_FALSE(view->isLiveRecordingActive());
        EXPECT_FALSE(view->getAnalysisProgressPopup().isVisible());
        EXPECT_EQ(view->getPianoRoll().getCursorTime(), 0.0);
        EXPECT_EQ(changes, 0);
        EXPECT_EQ(edits, 0);
    }
    // The table offered this history to the view. A binding would have installed a callback on it,
    // so an empty callback shows that the view left it alone.
    EXPECT_EQ(history.onStateChanged, nullptr);

    // The operations for both modes do work there.
    face.updateHostLoopRange(0.2, 0.4, true, true);
    EXPECT_TRUE(project->loopEnabled);
    EXPECT_TRUE(face.hasAnalyzedProject());
}

TEST_F(MainViewPluginInterfaceTest, ViewportRoundTripsAndAnInvalidStateRestoresNothing)
{
    // A minute of audio leaves plenty of room to scroll: 9000 pixels at 150 pixels per second, and
    // still 3600 at the 60 used further down.
    auto view = makePluginView(60.0);
    auto& roll = view->getPianoRoll();
    roll.setPixelsPerSecond(150.0f, false);
    roll.setPixelsPerSemitone(30.0f, 0.0f);
    roll.setScrollX(900.0);
    roll.setScrollY(400.0);
    const auto saved = view->getViewportState();
    EXPECT_TRUE(saved.valid);

    // All four values differ from the saved ones, so the restore has to bring back each of them.
    // Scale and scroll belong together, since 900 pixels mean 6 s at the saved zoom but 15 s at
    // this one.
    roll.setPixelsPerSecond(60.0f, false);
    roll.setPixelsPerSemitone(12.0f, 0.0f);
    roll.setScrollX(10.0);
    roll.setScrollY(20.0);
    view->restoreViewportState(saved);
    const auto restored = view->getViewportState();
    EXPECT_EQ(restored.pixelsPerSecond, saved.pixelsPerSecond);
    EXPECT_EQ(restored.pixelsPerSemitone, saved.pixelsPerSemitone);
    EXPECT_EQ(restored.scrollX, saved.scrollX);
    EXPECT_EQ(restored.scrollY, saved.scrollY);

    // The zoom and scroll here differ from what is on screen. If the flag were ignored, they would
    // show up as 40 and 0.
    MainViewViewportState invalid = saved;
    invalid.valid = false;
    invalid.pixelsPerSecond = 40.0f;
    invalid.scrollX = 0.0;
    view->restoreViewportState(invalid);
    EXPECT_EQ(view->getViewportState().pixelsPerSecond, saved.pixelsPerSecond);
    EXPECT_EQ(view->getViewportState().scrollX, saved.scrollX);
}

TEST_F(MainViewPluginInterfaceTest, ProjectJsonRestoresOnlyAnObjectIntoAProject)
{
    auto view = makePluginView(1.0);
    view->getProject()->name = "kept";
    // Text from a host archive: nesting this deep is refused, not recursed into.
    const juce::String deep = juce::String::repeatedString("[", 200000);
    // The last text opens as an object and hides the deep nesting inside a property, so looking at
    // the outermost type alone is not enough to refuse it.
    for (const juce::String& text : { juce::String(), juce::String("[]"), juce::String("[1, 2]"), juce::String("garbage {"),
                                      juce::String("42"), deep, "{\"name\": " + deep })
    {
        // The trace is cut to 16 characters because two of the texts are 200000 characters or
        // longer.
        SCOPED_TRACE(text.substring(0, 16));
        EXPECT_FALSE(view->restoreProjectJson(text));
        EXPECT_EQ(dataChanges, 0);
        EXPECT_EQ(view->getProject()->name, "kept");
    }

    auto json = view->serializeProjectJson();
    ASSERT_TRUE(json.isNotEmpty());
    view->getProject()->name = "changed";
    view->getProject()->timelineTempoBpm = 90.0;
    // The name is changed in the text alone. Finding it in the project afterwards proves that it
    // was read from the JSON and was not left over from either earlier name.
    json = json.replace("\"kept\"", "\"from json\"");
    EXPECT_TRUE(view->restoreProjectJson(json));
    EXPECT_EQ(view->getProject()->name, "from json");
    // The text was written before the tempo was set to 90, so it still carries the 120 that the
    // project had then.
    EXPECT_EQ(view->getProject()->timelineTempoBpm, 120.0);
    EXPECT_EQ(dataChanges, 1);

    // No controller is bound, so this view has no project. The JSON passed to it was accepted a
    // moment ago, which leaves the missing project as the reason for the refusal.
    MainComponent projectless(false);
    int fired = 0;
    projectless.setOnProjectDataChanged([&] { ++fired; });
    EXPECT_FALSE(projectless.restoreProjectJson(json));
    EXPECT_EQ(projectless.serializeProjectJson(), juce::String());
    Project snapshot;
    EXPECT_FALSE(projectless.restoreProjectSnapshot(snapshot));
    EXPECT_EQ(fired, 0);
}

TEST_F(MainViewPluginInterfaceTest, SnapshotRestoreCopiesEveryFieldIntoTheSameProjectObject)
{
    auto view = makePluginView(0.0);
    // The undo history keeps a pointer to the project, so a restore has to fill the existing
    // object. Putting a new one in its place would leave such pointers behind.
    auto* address = view->getProject();
    serializer_test::RandomProjects random(2026);
    for (int round = 0; round < 20; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        auto snapshot = random.project();
        snapshot.projectFile = juce::File("/tmp/p" + juce::String(round) + ".vqlm");
        // The range and the flag change with the round, for example 3 to 10 and unmodified in
        // round 3, then 4 to 11 and modified in round 4. A value left from the round before would
        // not match.
        snapshot.setF0DirtyRange(round, round + 7);
        snapshot.setModified(round % 2 == 0);
        // A recording is started in every round so that the restore has one to end.
        view->beginLiveRecording(rate, 0.0);
        ASSERT_TRUE(view->restoreProjectSnapshot(snapshot));
        EXPECT_FALSE(view->isLiveRecordingActive());
        ASSERT_EQ(view->getProject(), address);
        serializer_test::expectSameProject(snapshot, *address);
        EXPECT_EQ(address->projectFile, snapshot.projectFile);
        EXPECT_EQ(address->getF0DirtyRange(), snapshot.getF0DirtyRange());
        EXPECT_EQ(address->isModified(), snapshot.isModified());
        // New notes get ids of their own after the copied ones.
        EXPECT_EQ(address->addNote(Note(1, 2, 60.0f)).id > 0, true);
        EXPECT_EQ(dataChanges, round + 1);
    }
    // Restoring the project onto itself keeps it.
    const auto before = *address;
    // Source and target are the same object here. A restore that emptied the target before copying
    // would lose everything.
    EXPECT_TRUE(view->restoreProjectSnapshot(*address));
    serializer_test::expectSameProject(before, *address);
}

TEST_F(MainViewPluginInterfaceTest, BindingASecondHistoryClearsTheFirstOnesCallback)
{
    auto view = makePluginView(1.0);
    PitchUndoManager second;
    ASSERT_NE(history.onStateChanged, nullptr);
    view->bindUndoManager(&second);
    EXPECT_EQ(history.onStateChanged, nullptr);
    EXPECT_NE(second.onStateChanged, nullptr);
    EXPECT_EQ(view->getUndoManager(), &second);
    EXPECT_EQ(second.getProject(), view->getProject());
    // A null history unbinds the current one and clears its callback. The second history is
    // destroyed before the view, as locals go in reverse order, so the binding ends before that
    // happens.
    view->bindUndoManager(nullptr);
    EXPECT_EQ(second.onStateChanged, nullptr);
}

TEST_F(MainViewPluginInterfaceTest, HostLoopRangeIsClampedIntoTheProjectAndCachedForLaterProjects)
{
    struct Case
    {
        double start, end;
        bool looping, hasRange;
        double expectedStart, expectedEnd;
        bool expectedEnabled;
    };
    // The take lasts 10 s, so -1 to 20 becomes 0 to 10. A reversed or empty range is stored as 0
    // to 0 with the loop off, even though the host says it is looping. With the host's loop off, a
    // good range is still stored, just not enabled.
    const Case cases[] = {
        { 2, 4, true, true, 2, 4, true },
        { -1, 20, true, true, 0, 10, true },
        { 4, 2, true, true, 0, 0, false },
        { 3, 3, true, true, 0, 0, false },
        { 2, 4, false, true, 2, 4, false },
    };
    auto view = makePluginView(10.0);
    auto& project = *view->getProject();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.start) + ".." + juce::String(c.end));
        view->updateHostLoopRange(c.start, c.end, c.looping, c.hasRange);
        EXPECT_DOUBLE_EQ(project.loopRangeStart, c.expectedStart);
        EXPECT_DOUBLE_EQ(project.loopRangeEnd, c.expectedEnd);
        EXPECT_EQ(project.loopEnabled, c.expectedEnabled);
        // The button can differ from the project: for 4 to 2 it is lit while the project's loop is
        // disabled.
        EXPECT_EQ(view->getToolbar().isLoopEnabled(), c.looping); // the host's flag
    }
    // Without a range from the host the loop is turned off, but the stored range stays as it was.
    view->updateHostLoopRange(2, 4, true, false);
    EXPECT_FALSE(project.loopEnabled);
    EXPECT_DOUBLE_EQ(project.loopRangeStart, 2.0);

    // Before any project the range is only cached; the next restore applies it.
    MainComponent early(false);
    // This comes before the controller is bound, while the view has no project to write the range
    // to. The 5 s take restored afterwards is long enough for 1 to 3 to need no clamping.
    early.updateHostLoopRange(1, 3, true, true);
    early.bindBackendController(&controller);
    Project take;
    take.audioData.waveform = tone(5.0);
    ASSERT_TRUE(early.restoreProjectSnapshot(take));
    EXPECT_DOUBLE_EQ(early.getProject()->loopRangeStart, 1.0);
    EXPECT_DOUBLE_EQ(early.getProject()->loopRangeEnd, 3.0);
    EXPECT_TRUE(early.getProject()->loopEnabled);
}

TEST_F(MainViewPluginInterfaceTest, FocusCentresShortRangesAndPutsOthersNearTheLeft)
{
    const struct
    {
        // At 100 pixels per second, 5 to 6 s has its centre at 550, and a scroll of 50 puts that
        // in the middle of 1000 visible pixels. The range 5 to 15 s fills that width, so its start
        // at 500 goes 120 pixels from the left edge, giving 380. The last range would need a
        // negative scroll and stops at 0.
        double start, end, scroll;
    } cases[] = { { 5, 6, 50 }, { 5, 15, 380 }, { 0.5, 0.5, 0 } };
    auto view = makePluginView(120.0);
    auto& roll = view->getPianoRoll();
    roll.setSize(1038, 500);
    roll.setPixelsPerSecond(100.0f, false);
    double now = 1000.0;
    // The clock reads the local variable by reference, so adding to it moves time on without any
    // waiting. It counts in milliseconds.
    view->setClock([&] { return now; });
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.start) + ".." + juce::String(c.end));
        // Starting far from all the expected positions makes every case move the view, including
        // the one that ends at 0.
        roll.setScrollX(2000.0);
        view->focusTimelineRange(c.start, c.end);
        EXPECT_DOUBLE_EQ(roll.getScrollX(), c.scroll);
    }

    // The follow paging keeps its hands off for 1.2 s.
    view->updateHostPlaybackState(true);
    // A playhead at 100 s lies at pixel 10000, far outside the view, so paging would scroll at
    // once if the focus did not hold it back.
    view->updatePlaybackPosition(100.0);
    view->timerCallback();
    EXPECT_DOUBLE_EQ(roll.getScrollX(), 0.0);
    now += 1201.0;
    view->updatePlaybackPosition(100.0);
    view->timerCallback();
    EXPECT_GT(roll.getScrollX(), 0.0);
}

TEST_F(MainViewPluginInterfaceTest, HostTempoIsClampedAndReachesPanelRollAndProject)
{
    const struct
    {
        // Tempos are held between 20 and 300. Comparisons with NaN are false, so an ordinary clamp
        // would pass it through, and the last case pins it to the lower limit.
        double bpm, stored;
    } cases[] = { { 10, 20 }, { 1000, 300 }, { 95.5, 95.5 }, { std::nan(""), 20 } };
    auto view = makePluginView(1.0);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.bpm);
        view->updateHostTimelineState(c.bpm, 3, 8);
        EXPECT_DOUBLE_EQ(view->getProject()->timelineTempoBpm, c.stored);
        EXPECT_DOUBLE_EQ(view->getParameterPanel().getTempoBpm(), c.stored);
        EXPECT_EQ(view->getProject()->timelineBeatNumerator, 3);
        EXPECT_EQ(view->getProject()->timelineBeatDenominator, 8);
    }
}

TEST_F(MainViewPluginInterfaceTest, HostPlayheadIsClampedToTheTakeUnlessARecordingRuns)
{
    const struct
    {
        // A finished take of 10 s stops the cursor at its end, so 25 shows as 10. During a
        // recording the same 25 is shown unchanged.
        bool recording;
        double seconds, shown;
    } cases[] = { { false, -5, 0 }, { false, 4, 4 }, { false, 25, 10 }, { true, 25, 25 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.seconds) + (c.recording ? " recording" : ""));
        // Each case gets a new view, so neither a running recording nor an old playhead carries
        // over to the next one.
        auto view = makePluginView(10.0);
        if (c.recording)
            view->beginLiveRecording(rate, 0.0);
        view->updatePlaybackPosition(c.seconds);
        view->timerCallback();
        EXPECT_NEAR(view->getPianoRoll().getCursorTime(), c.shown, 1e-6);
    }
}

TEST_F(MainViewPluginInterfaceTest, HostStopDuringAPreviewKeepsThePlayButton)
{
    auto view = makePluginView(2.0);
    view->updateHostPlaybackState(true);
    view->previewNoteRegion(10, 40);
    ASSERT_TRUE(view->isPreviewActive());
    // The host's stop arrives while the preview is still sounding, so the view must go on showing
    // playback. The same call after the preview has ended does stop it.
    view->notifyHostStopped();
    EXPECT_TRUE(view->isPlayingNow());
    EXPECT_TRUE(view->getToolbar().isPlaying());

    view->finishPreviewRegion(false);
    view->notifyHostStopped();
    EXPECT_FALSE(view->isPlayingNow());
    EXPECT_FALSE(view->getToolbar().isPlaying());
}

TEST_F(MainViewPluginInterfaceTest, HostAudioIsPlacedAtItsOffsetAndLaterMovesKeepEveryTakeSample)
{
    auto view = makePluginView(0.0);
    view->setHostAudio(tone(1.0), rate, 2.0);
    EXPECT_TRUE(view->getAnalysisProgressPopup().isVisible());
    // The wait also ends on an alert, so a failed analysis is reported by the checks below and
    // does not use up the two minutes.
    ASSERT_TRUE(pumpUntil([&] { return dataChanges > 0 || !alerts.isEmpty(); }, 120000));
    message_loop::drain();
    auto* installed = view->getProject();
    EXPECT_TRUE(alerts.isEmpty());
    EXPECT_EQ(dataChanges, 1);
    EXPECT_FALSE(view->getAnalysisProgressPopup().isVisible());
    EXPECT_FALSE(view->getAnalysisBackdrop().isVisible());
    ASSERT_TRUE(view->hasAnalyzedProject());
    EXPECT_EQ(history.getProject(), installed);

    // The take lies 2 s into the host timeline, its lead-in silent, its mel padding silent as
    // the analyser hears it; a move to 3 s keeps every sample of the take.
    auto& audio = installed->audioData;
    EXPECT_EQ(audio.timelineOffsetSeconds, 2.0);
    ASSERT_EQ(audio.waveform.getNumSamples(), 2 * rate + rate);
    EXPECT_EQ(audio.waveform.toBuffer().findMinMax(0, 0, 2 * rate), juce::Range<float>());
    const auto take = tone(1.0);
    const std::vector<float> zeros(4096, 0.0f);
    // Silence is not assumed to be a frame of zeros, so the expected frame comes from running the
    // analyser over zero samples, enough of them to fill its 2048 sample window.
    const auto silentFrame = MelSpectrogram(rate, 2048, 512, 128, 40.0f, 16000.0f).compute(zeros.data(), 4096)[0];
    EXPECT_EQ(audio.melSpectrogram[0], silentFrame);
    // The lead-in covers 88200 / 512 = 172.3 frames, rounded to 172, which makes 171 the last
    // silent one.
    EXPECT_EQ(audio.melSpectrogram[171], silentFrame);

    view->updateHostAudioTimelineOffset(3.0);
    // The count is read without pumping messages, so the move has to finish within the call.
    EXPECT_EQ(dataChanges, 2);
    ASSERT_EQ(audio.waveform.getNumSamples(), 3 * rate + rate);
    for (int i = 0; i < rate; ++i)
        ASSERT_EQ(audio.waveform.getSample(0, 3 * rate + i), audio.originalWaveform.getSample(0, 3 * rate + i));
    EXPECT_EQ(audio.waveform.toBuffer().findMinMax(0, 3 * rate, rate), take.findMinMax(0, 0, rate));
    // The lead-in gives 132300 / 512 = 258.4, rounded to 258 frames, and the 1 s take adds 86
    // whole hops and one more frame, 87, for 345 in all.
    EXPECT_EQ(audio.melSpectrogram.size(), (size_t) std::lround(3.0 * rate / 512) + 87u);

    // The same place again is no move.
    view->updateHostAudioTimelineOffset(3.0 + 1e-7);
    // The difference of 1e-7 s is about 0.004 of a sample, so the take would land on the same
    // sample and no change is reported.
    EXPECT_EQ(dataChanges, 2);

    view->clearHostAudio();
    EXPECT_EQ(dataChanges, 3);
    EXPECT_FALSE(view->hasAnalyzedProject());
    EXPECT_EQ(history.getProject(), view->getProject());
}

TEST_F(MainViewPluginInterfaceTest, OpeningTheViewLoadsNoModelOnTheHostsThreadAndAnAnalysisStillFindsThem)
{
    // A plug-in's editor opens on the host's GUI thread, where loading the pitch detector (no
    // analysis loaded it yet) freezes the host. The view leaves the load to a worker; host audio
    // handed over at once is analysed once the models are in, not with a half-loaded detector.
    std::atomic<int> loadsOnMessageThread { 0 };
    // The hook can run on a worker while the test reads the counts, so both are atomic. It is
    // installed before the view is made, because opening the view is what starts the load.
    std::atomic<int> loads { 0 };
    controller.setStepHook([&](const juce::String& step) {
        if (step != "load")
            return;
        ++loads;
        if (juce::MessageManager::getInstance()->isThisTheMessageThread())
            ++loadsOnMessageThread;
    });
    // With the detector already loaded, opening the view would have nothing to load and the test
    // would prove nothing.
    ASSERT_FALSE(controller.isSelectedPitchDetectorLoaded());

    auto view = makePluginView(0.0);
    EXPECT_EQ(loadsOnMessageThread.load(), 0) << "opening the view loaded the models on the host's thread";
    view->setHostAudio(tone(1.0), rate, 0.0);
    ASSERT_TRUE(pumpUntil([&] { return view->hasAnalyzedProject() && !controller.isLoading(); }, 120000));
    ASSERT_TRUE(pumpUntil([&] { return !controller.isInferenceBusy(); }, 120000));
    // The hook refers to locals of this test, while the controller belongs to the fixture and
    // outlives them. It is removed once the controller is idle, before those locals go.
    controller.setStepHook({});
    EXPECT_EQ(loadsOnMessageThread.load(), 0);
    // At least one load must have been seen, otherwise the zero count on the message thread would
    // hold for the wrong reason.
    EXPECT_GE(loads.load(), 1);
    EXPECT_TRUE(controller.isSelectedPitchDetectorLoaded());
    EXPECT_TRUE(alerts.isEmpty()) << alerts.joinIntoString("|");
    const auto& f0 = view->getProject()->audioData.f0;
    EXPECT_TRUE(std::any_of(f0.begin(), f0.end(), [](float hz) { return std::abs(hz - 220.0f) < 5.0f; }))
        << "the take was analysed without its pitch detector";
}

TEST_F(MainViewPluginInterfaceTest, HostAudioHandedOverWhileTheViewsLoadRunsWaitsForTheNoteModelToo)
{
    // The view's load brings the pitch detector in before the note model; host audio handed over
    // in between must wait for the whole load, or its take is analysed without notes.
    auto gate = std::make_shared<Gate>();
    std::atomic<bool> gateOpened { false }, analysisStarted { false }, analysedBeforeTheNoteModel { false };
    controller.setStepHook([&, gate](const juce::String& step) {
        if (step == "load.game")
            gate->wait();
        else if (step == "analysis")
        {
            if (!gateOpened.load())
                analysedBeforeTheNoteModel = true;
            analysisStarted = true;
        }
    });
    controller.setReporter([this](const juce::String& title, const juce::String&) { alerts.add(title); });
    auto view = makePluginView(0.0);
    ASSERT_TRUE(gate->waitUntilReached());
    // With the worker held at the note model and the detector already in, the controller is
    // exactly half loaded, which is the moment the host audio has to arrive.
    ASSERT_TRUE(pumpUntil([&] { return controller.isSelectedPitchDetectorLoaded(); }, 120000));
    view->setHostAudio(tone(1.0), rate, 0.0);
    // An analysis that waits for the load cannot start while it is held: open it after a while.
    pumpUntil([&] { return analysisStarted.load(); }, 1000);
    // The flag is set before the gate opens, so an analysis released by the gate sees it as true.
    // In the opposite order a correct run could be recorded as too early.
    gateOpened = true;
    gate->open();
    ASSERT_TRUE(pumpUntil([&] { return view->hasAnalyzedProject() && !controller.isLoading(); }, 120000));
    ASSERT_TRUE(pumpUntil([&] { return !controller.isInferenceBusy(); }, 120000));
    controller.setStepHook({});
    EXPECT_FALSE(analysedBeforeTheNoteModel.load()) << "the take was analysed while the note model was still loading";
    EXPECT_FALSE(view->getProject()->notes.empty());
    EXPECT_TRUE(alerts.isEmpty()) << alerts.joinIntoString("|");
}

TEST_F(MainViewPluginInterfaceTest, HostAudioWithoutAVocoderModelAlertsOnceAndReportsNoChange)
{
    PRIVATE_MOUNT_REQUIRED();
    // The vocoder model is hidden from this thread and the workers it starts: its folder is
    // replaced by one holding links to everything else in it.
    const auto vocoderFile = PlatformPaths::getVocoderModelFile();
    ASSERT_TRUE(vocoderFile.existsAsFile());
    const auto modelsFolder = vocoderFile.getParentDirectory();
    // This second way into the models folder has to exist before the folder itself is covered. The
    // links lead through it, since links into the covered folder would end up pointing at
    // themselves.
    PrivateMount original(modelsFolder, folder.makeFolder("original"));
    ASSERT_TRUE(original.isActive()) << "binding folders needs root";
    const auto links = folder.makeFolder("links");
    for (const auto& entry : juce::RangedDirectoryIterator(folder / "original", false, "*",
                                                           juce::File::findFilesAndDirectories))
    {
        if (entry.getFile().getFileName() != vocoderFile.getFileName())
        {
            ASSERT_TRUE(entry.getFile().createSymbolicLink(links.getChildFile(entry.getFile().getFileName()), true));
        }
    }
    // Declared after the first mount, so it is undone before it. It must also be in place before
    // the view is made, because the view starts the workers that look for the models.
    PrivateMount hidden(links, modelsFolder);
    ASSERT_TRUE(hidden.isActive());
    ASSERT_FALSE(PlatformPaths::getVocoderModelFile().exists());

    auto view = makePluginView(0.0);
    // The controller and the view report into the same list, so one failure announced by both
    // would join to two titles and fail the comparison below.
    controller.setReporter([this](const juce::String& title, const juce::String&) { alerts.add(title); });
    view->setHostAudio(tone(1.0), rate, 0.5);
    ASSERT_TRUE(pumpUntil([&] { return !alerts.isEmpty() || dataChanges > 0; }, 120000));
    // Long enough for a second alert from the other side to arrive.
    ASSERT_TRUE(pumpUntil([&] { return !controller.isLoading(); }, 120000));
    message_loop::drain();
    EXPECT_EQ(alerts.joinIntoString("|"), "Missing model file");
    EXPECT_EQ(dataChanges, 0);
    EXPECT_FALSE(view->getAnalysisProgressPopup().isVisible());
    EXPECT_FALSE(view->getAnalysisBackdrop().isVisible());
    // The analysed take stays installed, so the user can install the model and go on.
    ASSERT_TRUE(view->hasAnalyzedProject());
    // Notes are present, so the analysis ran to its end and the missing model stopped just what
    // comes after it.
    EXPECT_FALSE(view->getProject()->notes.empty());
    EXPECT_EQ(view->getProject()->audioData.timelineOffsetSeconds, 0.5);
}

} // namespace

// The main view over the real editing engine, headless: layout and separator, the loop switch in
// both modes, transport jumps, seek paging, the note-preview state machine driven through the
// engine's own audio callback, resynthesis requests, and destruction while workers still run.

#include "curves/PitchCurveProcessor.h"
#include "engine/AudioEngine.h"
#include "engine/EditorController.h"
#include "engine/IncrementalSynthesizer.h"
#include "engine/Vocoder.h"
#include "model/Note.h"
#include "model/PitchUndoManager.h"
#include "model/Project.h"
#include "model/ProjectSerializer.h"
#include "model/SHA256Utils.h"
#include "support/MessageLoop.h"
#include "support/ScopedUserFolders.h"
#include "ui/MainComponent.h"
#include "ui/MainViewFactory.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace
{
using message_loop::pumpUntil;

constexpr int rate = 44100;

// Members are built in order, so JUCE is running and the user folders are redirected before a test
// body creates its first view. The views are locals of the test bodies and are gone before either
// member is destroyed.
class MainComponentTest : public ::testing::Test
{
protected:
    MainComponentTest()
    {
        // No installed models or settings of this machine may leak in; the build tree's default
        // models are found next to the test program.
    }

    // A standalone view whose engine is fed by the test instead of a device.
    std::unique_ptr<MainComponent> makeStandalone(double seconds = 1.0, int engineRate = rate)
    {
        auto view = std::make_unique<MainComponent>(true);
        // Takes the engine off the audio device, so that playback moves only when runBlocks()
        // pulls it and positions are repeatable.
        engine(*view).shutdownAudio();
        auto& project = *view->getProject();
        juce::AudioBuffer<float> audio(1, (int) (seconds * rate));
        for (int i = 0; i < audio.getNumSamples(); ++i)
            audio.setSample(0, i, 0.1f * std::sin((float) i * 0.05f));
        project.audioData.waveform = audio;
        project.audioData.sampleRate = rate;
        // The project's audio stays at 44.1 kHz either way. With another engine rate the engine
        // gets a buffer of the same duration at that rate, which is enough for tests that look at
        // positions and not at sound.
        if (engineRate == rate)
            engine(*view).loadWaveform(audio, engineRate, false);
        else
            engine(*view).loadWaveform(juce::AudioBuffer<float>(1, (int) (seconds * engineRate)), engineRate, false);
        // No device is there to make this call. The block size matches the 512 samples that
        // runBlocks() asks for.
        engine(*view).prepareToPlay(512, engineRate);
        view->getToolbar().setTransportEnabled(true);
        return view;
    }

    // Needs a view that has a controller, so a plug-in view must be bound to one first; the
    // pointers are not checked.
    static AudioEngine& engine(MainComponent& view) { return *view.getEditorController()->getAudioEngine(); }

    // Runs the engine's audio callback for a number of blocks, as a device would.
    static void runBlocks(MainComponent& view, int blocks)
    {
        // Runs synchronously on the test's own thread. At 44.1 kHz a block of 512 samples moves
        // playback on by about 11.6 ms, so 20 blocks are about 0.23 s.
        juce::AudioBuffer<float> out(2, 512);
        for (int i = 0; i < blocks; ++i)
        {
            juce::AudioSourceChannelInfo info(&out, 0, 512);
            engine(view).getNextAudioBlock(info);
        }
    }

    const juce::ScopedJuceInitialiser_GUI gui;
    ScopedUserFolders folder;
};

TEST_F(MainComponentTest, LayoutGivesTheToolbarAtMostSixtyPixelsAndCentresThePopup)
{
    MainComponent view(false);
    // The toolbar gets min(60, height) and the workspace the rest: a view 41 pixels high is all
    // toolbar and leaves the workspace a height of 0.
    const struct
    {
        int w, h, toolbarH;
    } cases[] = { { 1000, 628, 60 }, { 1000, 60, 60 }, { 400, 59, 59 }, { 801, 41, 41 }, { 300, 0, 0 } };
    for (const auto& c : cases)
    {
        view.setSize(c.w, c.h);
        SCOPED_TRACE(juce::String(c.w) + "x" + juce::String(c.h));
        EXPECT_EQ(view.getToolbar().getBounds(), juce::Rectangle<int>(0, 0, c.w, c.toolbarH));
        EXPECT_EQ(view.getWorkspace().getBounds(), juce::Rectangle<int>(0, c.toolbarH, c.w, c.h - c.toolbarH));
        EXPECT_EQ(view.getAnalysisBackdrop().getBounds(), view.getLocalBounds());
        // In a view smaller than the popup the offsets turn negative and the popup sticks out
        // evenly. The division truncates towards zero: a width of 300 gives -99 / 2 = -49.
        EXPECT_EQ(view.getAnalysisProgressPopup().getBounds(),
                  juce::Rectangle<int>((c.w - 399) / 2, (c.h - 98) / 2, 399, 98));
    }
}

TEST_F(MainComponentTest, SeparatorRowIsDrawnUnderTheToolbarUpToTheCardAndNotPastTheBottom)
{
    MainComponent view(false);
    view.setSize(600, 300);
    const auto image = view.createComponentSnapshot(view.getLocalBounds(), true, 1.0f);
    // The card's bounds are relative to the workspace; the pixels are read in the view's
    // coordinates.
    const auto card = view.getLocalArea(&view.getWorkspace(), view.getWorkspace().getMainCard().getBounds());
    // The line stops 8 pixels short of the card's right edge. The max keeps the end at 0 or above
    // for a very narrow card.
    const int lineEnd = std::max(card.getRight(), 8) - 8;
    // Row 60 is the first one below a toolbar of 60 pixels.
    EXPECT_EQ(image.getPixelAt(0, 60), juce::Colour(0xff3c3c3c));
    EXPECT_EQ(image.getPixelAt(lineEnd - 1, 60), juce::Colour(0xff3c3c3c));
    EXPECT_NE(image.getPixelAt(lineEnd + 1, 60), juce::Colour(0xff3c3c3c));

    // At this height the last row is 59 and there is no row left for the separator; painting must
    // still work.
    view.setSize(600, 60);
    const auto flat = view.createComponentSnapshot(view.getLocalBounds(), true, 1.0f);
    EXPECT_EQ(flat.getHeight(), 60);
}

TEST_F(MainComponentTest, PluginViewWithoutAControllerIsAProjectlessEditor)
{
    MainComponent view(false);
    EXPECT_EQ(view.getProject(), nullptr);
    EXPECT_EQ(view.getUndoManager(), nullptr);
    EXPECT_FALSE(view.isInferenceBusy());
    view.play();
    EXPECT_TRUE(view.isPlayingNow()); // the host decides
    view.previewNoteRegion(10, 20);
    EXPECT_TRUE(view.isPreviewActive());
    view.stop();
    EXPECT_FALSE(view.isPreviewActive());
    EXPECT_FALSE(view.isPlayingNow());
}

TEST_F(MainComponentTest, LoopSwitchFollowsTheProjectRangeInBothModes)
{
    struct Case
    {
        bool standalone;
        double start, end;
        bool on;
        bool projectLoop, toolbarLoop;
        // Expected calls of the host loop request. It is 0 in each case: a standalone view keeps
        // the loop to itself, and the plug-in view here has no project to take a range from.
        int hostCalls;
    };
    // The second case has an empty range: the switch stays on in the toolbar while the project's
    // loop stays off. In the last one the view has no project, so the toolbar must show the loop
    // as off although it was asked to turn it on.
    const Case cases[] = {
        { true, 0.2, 0.6, true, true, true, 0 },   { true, 0.6, 0.6, true, false, true, 0 },
        { true, 0.2, 0.6, false, false, false, 0 }, { false, 0.2, 0.6, true, false, false, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String((int) c.standalone) + " " + juce::String(c.start) + ".." + juce::String(c.end)
                     + " on=" + juce::String((int) c.on));
        auto view = c.standalone ? makeStandalone() : std::make_unique<MainComponent>(false);
        int hostCalls = 0;
        view->setOnRequestHostLoopRange([&hostCalls](double, double, bool, bool) { ++hostCalls; });
        if (auto* project = view->getProject())
        {
            project->loopRangeStart = c.start;
            project->loopRangeEnd = c.end;
        }
        // Calls the handler the view installed, without a click on the button, so the toolbar
        // state checked below is the one the view sets itself.
        view->getToolbar().onLoopToggled(c.on);
        if (auto* project = view->getProject())
        {
            EXPECT_EQ(project->loopEnabled, c.projectLoop);
        }
        EXPECT_EQ(view->getToolbar().isLoopEnabled(), c.toolbarLoop);
        EXPECT_EQ(hostCalls, c.hostCalls);
    }
}

TEST_F(MainComponentTest, PlayWithTheLoopOnStartsAtTheLoopStartWhenTheCursorIsOutside)
{
    auto view = makeStandalone(2.0);
    auto& project = *view->getProject();
    project.loopRangeStart = 0.5;
    project.loopRangeEnd = 1.0;
    view->getToolbar().onLoopToggled(true);
    // Lies behind the loop's end at 1.0 s, so play() has to move back to 0.5 s before it starts.
    view->seek(1.5);
    view->play();
    EXPECT_NEAR(engine(*view).getPosition(), 0.5, 1e-4);
    EXPECT_DOUBLE_EQ(view->getPianoRoll().getCursorTime(), 0.5);
    view->pause();
    EXPECT_FALSE(engine(*view).isPlaying());

    // Without audio the play button stays off.
    auto empty = std::make_unique<MainComponent>(true);
    empty->play();
    EXPECT_FALSE(empty->getToolbar().isPlaying());
    EXPECT_FALSE(empty->isPlayingNow());
}

TEST_F(MainComponentTest, JumpsGoToTheNextOrPreviousBarOrTwoSecondMarkWithinTheAudio)
{
    // A 2 MHz engine rate keeps positions such as 1.9999995 s exact.
    auto view = makeStandalone(5.0, 2000000);
    auto& project = *view->getProject();
    // At 120 BPM a beat lasts 0.5 s, so a 4/4 bar is 2 s and a 3/4 bar 1.5 s; mode 0 steps by bars
    // and mode 1 by 2 s. Starting at 1.9999995 counts as standing on the bar line at 2.0, so the
    // jump goes on to 4.0. From 4.5 the next bar would be at 6.0, and the jump stops at the end of
    // the audio, 5.0.
    const struct
    {
        int mode;
        int numerator, denominator;
        double from;
        bool forward;
        double to;
    } cases[] = {
        { 0, 4, 4, 1.9999995, true, 4.0 }, { 0, 4, 4, 3.0, true, 4.0 },  { 0, 4, 4, 4.0, false, 2.0 },
        { 0, 4, 4, 4.5, true, 5.0 },     { 0, 4, 4, 0.5, false, 0.0 }, { 0, 3, 4, 1.0, true, 1.5 },
        { 1, 4, 4, 1.0, true, 2.0 },      { 1, 4, 4, 2.0, false, 0.0 }, { 1, 4, 4, 3.0, false, 2.0 },
        { 0, 1, 1 << 30, 3.0, true, 3.0 }, // a bar shorter than 1e-6 s: no move
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.from, 7) + (c.forward ? " forward" : " back") + " mode " + juce::String(c.mode));
        project.timelineDisplayMode = (TimelineDisplayMode) c.mode;
        project.timelineBeatNumerator = c.numerator;
        project.timelineBeatDenominator = c.denominator;
        project.timelineTempoBpm = 120.0;
        // Moves the engine alone, so the jump has to start from the engine's position and not from
        // the roll's older cursor. At 2 MHz, 1.9999995 s is exactly sample 3999999; at 44.1 kHz it
        // would round to 2.0.
        engine(*view).seek(c.from);
        view->jumpTransport(c.forward);
        EXPECT_NEAR(view->getPianoRoll().getCursorTime(), c.to, 1e-6);
    }
}

TEST_F(MainComponentTest, SeekPagesTheRollToKeepTheCursorVisible)
{
    auto view = makeStandalone(60.0);
    view->setSize(1000, 628);
    auto& roll = view->getPianoRoll();
    roll.setPixelsPerSecond(100.0f, false);
    const double visible = std::max(roll.getWidth(), 38) - 38;
    // Gives the second seek room: the cursor then lies 0.3 * visible + 50 pixels from the left
    // edge, which is inside the view once visible exceeds 100.
    ASSERT_GT(visible, 100.0);

    view->seek(30.0);
    // At 100 pixels per second 30 s is pixel 3000, and paging puts the cursor at 30 percent of the
    // visible width.
    EXPECT_NEAR(roll.getScrollX(), 3000.0 - 0.3 * visible, 1.0);
    const double scrolled = roll.getScrollX();
    view->seek(30.5); // still visible: no paging
    EXPECT_DOUBLE_EQ(roll.getScrollX(), scrolled);
    // The cursor is left of the visible part again. Thirty percent before it would be a negative
    // scroll, so the roll stops at 0.
    view->seek(0.0005);
    EXPECT_DOUBLE_EQ(roll.getScrollX(), 0.0);
}

TEST_F(MainComponentTest, PositionsArrivingBetweenTicksCostOneCursorUpdateAndTheLastWins)
{
    auto view = makeStandalone(2.0);
    view->play();
    // No messages are dispatched and no tick runs meanwhile, so the positions of all 20 blocks
    // pile up before the view sees one.
    runBlocks(*view, 20);
    const double reached = engine(*view).getPosition();
    // The predicate ticks the view by hand between rounds of the message loop. No more blocks are
    // pulled, so the cursor has to settle on exactly the last position; stopping at an earlier one
    // runs into the deadline.
    ASSERT_TRUE(pumpUntil([&] {
        view->timerCallback();
        return std::abs(view->getPianoRoll().getCursorTime() - reached) < 1e-9;
    }));
    EXPECT_TRUE(view->getToolbar().isPlaying());
}

// A preview inside the audio, the last note (ending past the last sample), each started while
// stopped and while playing: the preview ends, the cursor returns, and Pause then pauses.
TEST_F(MainComponentTest, PreviewEndsAtItsRegionOrAtTheEndOfTheAudioAndReturns)
{
    // 44100 / 512 + 1 = 87 frames. Frame 87 starts at sample 44544, past the last sample, so a
    // note that ends there ends at about 1.01 s in a take of 1 s.
    const int lastFrame = rate / 512 + 1; // frames of a 1 s take
    const struct
    {
        const char* name;
        int start, end;
        bool playing;
    } cases[] = { { "inside, stopped", 20, 40, false },
                  { "inside, playing", 20, 40, true },
                  { "last note, stopped", lastFrame - 8, lastFrame, false },
                  { "last note, playing", lastFrame - 8, lastFrame, true } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto view = makeStandalone(1.0);
        // The place to return to after the preview, outside both note regions.
        view->seek(0.1);
        if (c.playing)
            view->play();
        view->previewNoteRegion(c.start, c.end);
        ASSERT_TRUE(view->isPreviewActive());
        EXPECT_TRUE(view->getPianoRoll().isPreviewPlaying());
        // The end is cut to the audio's length: playback cannot reach 1.01 s in this take, and a
        // preview waiting for it would not finish.
        EXPECT_LE(view->getPreviewEndSeconds(), 1.0);

        // Each round plays 4 blocks, about 46 ms, and then ticks, since it takes a tick for the
        // view to act on the new position.
        ASSERT_TRUE(pumpUntil([&] {
            runBlocks(*view, 4);
            view->timerCallback();
            return !view->isPreviewActive();
        }));
        EXPECT_FALSE(view->getPianoRoll().isPreviewPlaying());
        EXPECT_EQ(engine(*view).isPlaying(), c.playing);
        // With playback resumed the position may have moved on by further blocks, so it can be
        // compared only in the stopped cases.
        if (!c.playing)
        {
            EXPECT_NEAR(engine(*view).getPosition(), 0.1, 1e-4);
        }

        // Pausing during a preview merely ends the preview. If any preview state were left over,
        // this pause would be spent on it and the engine would keep playing.
        view->play();
        view->pause();
        EXPECT_FALSE(engine(*view).isPlaying());
        EXPECT_FALSE(view->getToolbar().isPlaying());
    }
}

TEST_F(MainComponentTest, PauseDuringAPreviewEndsItAndStopEndsItAtZero)
{
    auto view = makeStandalone(1.0);
    view->seek(0.3);
    view->play();
    view->previewNoteRegion(10, 30);
    // Ends the preview and not the playback it interrupted. No block has run since the seek, so
    // playback must be back at 0.3 s.
    view->pause();
    EXPECT_FALSE(view->isPreviewActive());
    EXPECT_TRUE(engine(*view).isPlaying()); // normal playback resumes
    EXPECT_NEAR(engine(*view).getPosition(), 0.3, 1e-4);

    view->previewNoteRegion(10, 30);
    // Unlike pause, this ends the preview and the playback below it together and sends the cursor
    // to the start.
    view->stop();
    EXPECT_FALSE(view->isPreviewActive());
    EXPECT_FALSE(engine(*view).isPlaying());
    EXPECT_DOUBLE_EQ(view->getPianoRoll().getCursorTime(), 0.0);
}

TEST_F(MainComponentTest, ProgressChannelDrivesThePopupAndAFinishedWorkHidesIt)
{
    MainComponent view(false);
    view.setSize(1000, 628);
    // The view has a channel even without a controller, so the popup can be driven here with no
    // worker.
    auto channel = view.getProgressChannel();
    channel->start("Loading");
    channel->report(1.2, "Loading");
    // Nothing reaches the popup until a tick reads the channel, so the test ticks by hand after
    // each change.
    view.timerCallback();
    EXPECT_TRUE(view.getAnalysisProgressPopup().isVisible());
    EXPECT_TRUE(view.getAnalysisBackdrop().isVisible());
    EXPECT_DOUBLE_EQ(view.getAnalysisProgressPopup().getProgress(), 1.0);
    EXPECT_TRUE(view.isInferenceBusy());
    channel->finish();
    view.timerCallback();
    EXPECT_FALSE(view.getAnalysisProgressPopup().isVisible());
    EXPECT_FALSE(view.getAnalysisBackdrop().isVisible());
    // The popup is hidden already; hiding it once more has to be accepted.
    view.hideAnalysisProgress();
}

TEST_F(MainComponentTest, ACommittedEditOnAnUnanalysedProjectEndsTheBusyToolbarAtOnce)
{
    auto view = makeStandalone(1.0);
    int changes = 0;
    view->setOnProjectDataChanged([&changes] { ++changes; });
    // The project has a waveform but no pitch or mel data, so there is nothing to resynthesise.
    // The edit must still be announced, once, and the toolbar must not be left waiting for a job.
    view->getPianoRoll().onPitchEditFinished();
    EXPECT_TRUE(view->getToolbar().isEnabled());
    EXPECT_FALSE(view->getToolbar().isShowingProgress());
    EXPECT_EQ(changes, 1);
}

TEST_F(MainComponentTest, DefaultSizeWithoutADisplayAndFittedIntoASmallOne)
{
    EXPECT_EQ(getDefaultMainViewSize(nullptr, [](const juce::Component*) { return nullptr; }),
              juce::Point<int>(1000, 628));
    juce::Displays::Display small;
    // Too narrow for the default 1000 pixels but high enough for 628, so it is the width that
    // forces the view to shrink.
    small.totalArea = small.userArea = { 0, 0, 900, 640 };
    small.isMain = true;
    small.scale = 1.0;
    const auto size = getDefaultMainViewSize(nullptr, [&small](const juce::Component*) { return &small; });
    EXPECT_LE(size.x, 900);
    EXPECT_LE(size.y, 640);
    EXPECT_LT(size.x, 1000);
}

// Destroying the view while its controller reads and analyses a file: the worker keeps reporting
// into the shared progress channel and the destructor joins it before any member goes.
TEST_F(MainComponentTest, DestroyedWhileTheControllerLoadsAFile)
{
    const auto wav = folder / "take.wav";
    {
        // The inner scope destroys the writer, which completes the header and closes the file,
        // before the controller opens it.
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer(
            format.createWriterFor(new juce::FileOutputStream(wav), rate, 1, 16, {}, 0));
        ASSERT_NE(writer, nullptr);
        juce::AudioBuffer<float> audio(1, rate * 2);
        for (int i = 0; i < audio.getNumSamples(); ++i)
            audio.setSample(0, i, 0.3f * std::sin(2.0f * juce::MathConstants<float>::pi * 220.0f * (float) i / rate));
        writer->writeFromAudioSampleBuffer(audio, 0, audio.getNumSamples());
    }

    struct Gate
    {
        std::mutex mutex;
        std::condition_variable condition;
        bool reached = false, released = false;
    };
    // Shared with the hook, which the worker may still be using while the test goes on.
    auto gate = std::make_shared<Gate>();

    auto view = std::make_unique<MainComponent>(true);
    auto* controller = view->getEditorController();
    // Holds the load at its analysis step, so that the view is destroyed with the worker certainly
    // in the middle of its job.
    controller->setStepHook([gate](const juce::String& step) {
        if (step != "analysis")
            return;
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->reached = true;
        gate->condition.notify_all();
        // The wait is bounded because the view's destructor joins this thread: after 2 s the
        // worker goes on even if nobody has opened the gate.
        gate->condition.wait_for(lock, std::chrono::seconds(2), [&] { return gate->released; });
    });

    auto channel = view->getProgressChannel();
    channel->start("Loading");
    // Counted on the heap, so a callback that is still queued never refers to a local of the test.
    auto doneCalls = std::make_shared<int>(0);
    controller->loadAudioFileAsync(
        wav, [channel](double value, const juce::String& text) { channel->report(value, text); },
        [doneCalls](const SampleBlocks&) { ++*doneCalls; }, [](const juce::String&) {});
    {
        std::unique_lock<std::mutex> lock(gate->mutex);
        // Blocks without dispatching messages, so nothing the load has posted can run before the
        // view is gone.
        ASSERT_TRUE(gate->condition.wait_for(lock, std::chrono::seconds(60), [&] { return gate->reached; }));
    }
    // The reset below blocks this thread until the worker has ended, so the gate has to be opened
    // from another one.
    std::thread releaser([gate] {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->released = true;
        gate->condition.notify_all();
    });
    view.reset();
    releaser.join();
    // Lets messages the load left in the queue run now. A completion callback among them would
    // show up in the count, which must stay 0 for a load that was cut off.
    message_loop::drain();
    EXPECT_EQ(*doneCalls, 0);
    channel->report(0.5, "late"); // the channel outlives the view
}
// Destroying the view while a resynthesis merges: the job holds the view's rerun flag by
// reference and reports through the view's callbacks, so the controller's work must end first.
TEST_F(MainComponentTest, DestroyedWhileAResynthesisRuns)
{
    auto view = makeStandalone(2.0);
    auto* controller = view->getEditorController();
    ASSERT_TRUE(controller->getVocoder()->loadModel(
        juce::File(VOCALITH_FIXTURES_DIR).getChildFile("vocoder").getChildFile("vocoder_sine.onnx")));

    auto& project = *view->getProject();
    // 2 s are 88200 samples, and 88200 / 512 + 1 = 173 frames. Mel, pitch and voicing must all
    // have this many entries to pass for a finished analysis; without one, the edit below would
    // start no synthesis.
    const int frames = project.audioData.waveform.getNumSamples() / 512 + 1;
    project.audioData.melSpectrogram.edit().assign((size_t) frames, std::vector<float>(128, -4.0f));
    project.audioData.f0.assign((size_t) frames, 220.0f);
    project.audioData.voicedMask.assign((size_t) frames, true);
    project.audioData.originalWaveform = project.audioData.waveform;
    // Covers frames 40 to 80, so it carries 40 pitch values. MIDI note 57 is 220 Hz, the same as
    // the curve below it, and the dirty flag is what gives the synthesizer something to render.
    Note note;
    note.srcStartFrame = note.startFrame = 40;
    note.srcEndFrame = note.endFrame = 80;
    note.midiNote = note.originalMidiNote = 57.0f;
    note.f0Values.assign(40, 220.0f);
    note.dirty = true;
    project.addNote(note);
    // Comes after addNote(), so that the curves are built with the note in place.
    PitchCurveProcessor::rebuildCurvesFromSource(project, project.audioData.f0);

    struct Gate
    {
        std::mutex mutex;
        std::condition_variable condition;
        bool reached = false, released = false;
    };
    auto gate = std::make_shared<Gate>();
    // Stops the job at its merge, when it still has results to hand back. The wait ends by itself
    // after 2 s, since destroying the view waits for the job.
    controller->getIncrementalSynthesizer()->setMergeGate([gate] {
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->reached = true;
        gate->condition.notify_all();
        gate->condition.wait_for(lock, std::chrono::seconds(2), [&] { return gate->released; });
    });

    view->getPianoRoll().onPitchEditFinished(); // what a finished edit does
    // Pumps messages instead of blocking, so steps of the job that go through the message loop can
    // run. The lock is needed because reached is a plain bool.
    ASSERT_TRUE(message_loop::pumpUntil([&] {
        const std::lock_guard<std::mutex> lock(gate->mutex);
        return gate->reached;
    }, 60000));
    std::thread releaser([gate] {
        const std::lock_guard<std::mutex> lock(gate->mutex);
        gate->released = true;
        gate->condition.notify_all();
    });
    // Must return only once the job is over; the releaser opens the gate meanwhile.
    view.reset();
    releaser.join();
    message_loop::drain();
}

// The plug-in view borrows the processor's controller, which outlives it: closing the editor while
// the whole-take render of a project it opened still runs must leave nothing of the view in the
// job (run under the address sanitizer, a write into the destroyed view shows here).
TEST_F(MainComponentTest, PluginViewClosedWhileTheRenderOfAnOpenedProjectRuns)
{
    // Declared before the view, so it is also destroyed after it, even when an assertion ends the
    // test early.
    EditorController controller(false);
    auto view = std::make_unique<MainComponent>(false);
    // Turns any alert raised while the project opens into a test failure with its text, instead of
    // a dialog nobody answers.
    view->setAlertSink([](const ViewAlert& alert, ViewAlert::Answer) { ADD_FAILURE() << alert.title << ": " << alert.message; });
    view->bindBackendController(&controller);
    ASSERT_TRUE(controller.getVocoder()->loadModel(
        juce::File(VOCALITH_FIXTURES_DIR).getChildFile("vocoder").getChildFile("vocoder_sine.onnx")));

    const auto audio = folder / "take.wav";
    {
        juce::AudioBuffer<float> take(1, rate);
        for (int i = 0; i < take.getNumSamples(); ++i)
            take.setSample(0, i, 0.2f * std::sin(juce::MathConstants<float>::twoPi * 220.0f * (float) i / (float) rate));
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(
            wav.createWriterFor(new juce::FileOutputStream(audio), rate, 1, 16, {}, 0));
        ASSERT_NE(writer, nullptr);
        writer->writeFromAudioSampleBuffer(take, 0, take.getNumSamples());
    }
    Project saved;
    saved.audioFile = audio;
    saved.audioSha256 = SHA256Utils::fileSHA256(audio);
    // One second of audio is 44100 / 512 + 1 = 87 frames. With the pitch and voicing stored, the
    // project opens as an analysed take.
    saved.audioData.f0.assign(87, 220.0f);
    saved.audioData.voicedMask.assign(87, true);
    // Two semitones above its original pitch, so opening the project leaves a note to render.
    Note raised(20, 60, 59.0f);
    raised.originalMidiNote = 57.0f;
    saved.addNote(raised);
    const auto file = folder / "song.vqlm";
    ASSERT_TRUE(ProjectSerializer::saveToFile(saved, file));

    struct Hold
    {
        std::mutex mutex;
        std::condition_variable condition;
        // Atomic because the test polls it without taking the mutex; released is read and written
        // under the mutex.
        std::atomic<bool> reached { false };
        bool released = false;
    };
    auto hold = std::make_shared<Hold>();
    controller.getIncrementalSynthesizer()->setMergeGate([hold] {
        hold->reached = true;
        std::unique_lock<std::mutex> lock(hold->mutex);
        // Waits without a limit, unlike the gates above: closing this view must not depend on the
        // job, so the job can stay held throughout. In return, every path out of the test has to
        // call release() first.
        hold->condition.wait(lock, [&] { return hold->released; });
    });
    const auto release = [hold] {
        {
            // Set under the mutex, so the change cannot slip in between the job's check of the
            // flag and its going to sleep.
            const std::lock_guard<std::mutex> lock(hold->mutex);
            hold->released = true;
        }
        hold->condition.notify_all();
    };

    view->openProjectFile(file);
    // Kept in a variable and asserted only after release(). An assertion here would leave the test
    // with the job still held, and the controller would be destroyed while it waits.
    const bool reached = pumpUntil([&] { return hold->reached.load(); }, 60000);
    view.reset(); // the editor closes; the processor's controller stays
    release();
    ASSERT_TRUE(reached);
    // The job now runs to its end with no view. Messages are pumped meanwhile, so whatever it
    // posts is delivered while the controller still exists.
    ASSERT_TRUE(pumpUntil([&] { return !controller.getIncrementalSynthesizer()->isRunning(); }, 60000));
    message_loop::drain();
    // The render was neither cancelled nor lost with the view: its result has arrived in the
    // controller's project.
    EXPECT_FALSE(controller.getProject()->notes.at(0).synthWaveform.empty());
}
} // namespace

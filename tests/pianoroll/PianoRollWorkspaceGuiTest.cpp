// The workspace view with its roll in a real top-level window: mouse, wheel and magnify events go
// through the window's peer onto the desktop's main mouse source, keys through the roll. Ends with
// a picture of a real analysed take for people to look at (written to <build>/gallery).
#include "engine/EditorController.h"
#include "model/PitchUndoManager.h"
#include "model/Project.h"
#include "pianoroll/LoopDragHandler.h"
#include "pianoroll/PianoRollComponent.h"
#include "pianoroll/PianoRollWorkspaceView.h"
#include "support/HostTools.h"
#include "support/ParkedPointer.h"
#include "support/MessageLoop.h"
#include "support/TemporaryFolder.h"
#include "support/Gallery.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <iostream>
#include <memory>

using message_loop::pumpUntil;

namespace
{
class GuiEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // As the standalone program does, so JUCE installs its X error handlers: on a bare X
        // server (no window manager) a window's hint queries otherwise end the process.
        juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
        initialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
#if JUCE_WINDOWS
        // Wine reports the real pointer to the window under it (moves with no button down, and its
        // leaving), which would mix with the events the tests make: it is parked in the screen's
        // far corner, outside every test window, before any window exists.
        juce::Desktop::setMousePosition(
            juce::Desktop::getInstance().getDisplays().getTotalBounds(true).getBottomRight() - juce::Point<int>(1, 1));
#endif
    }
    void TearDown() override { initialiser.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> initialiser;
};
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

// A plain top-level window holding the workspace view, so peer and component pixels agree.
struct WindowedWorkspace
{
    explicit WindowedWorkspace(int width, int height)
    {
        view = std::make_unique<PianoRollWorkspaceView>(roll);
        view->setClock([this] { return now; });
        parkDisplayPointer();
        view->setBounds(0, 0, width, height);
        view->addToDesktop(juce::ComponentPeer::windowAppearsOnTaskbar);
        view->setVisible(true);
        pumpUntil([this] { return view->getPeer() != nullptr && view->isShowing(); });
    }

    ~WindowedWorkspace()
    {
        view->removeFromDesktop();
        view.reset();
    }

    juce::ComponentPeer& peer() { return *view->getPeer(); }
    juce::Point<float> rollPoint(float x, float y) const { return roll.getLocalPoint(view.get(), juce::Point<float>()) * -1.0f + juce::Point<float>(x, y); }

    void mouse(float x, float y, juce::ModifierKeys mods)
    {
        // The source reads the keyboard modifiers from the global state, as a real event would set it.
        juce::ModifierKeys::currentModifiers = mods;
        time += 20;
        peer().handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse, rollPoint(x, y), mods,
                                juce::MouseInputSource::defaultPressure, 0.0f, time);
        juce::ModifierKeys::currentModifiers = {};
        message_loop::drain();
    }
    void move(float x, float y) { mouse(x, y, juce::ModifierKeys()); }
    void press(float x, float y, juce::ModifierKeys mods = {})
    {
        mouse(x, y, mods.withFlags(juce::ModifierKeys::leftButtonModifier));
    }
    void release(float x, float y) { mouse(x, y, juce::ModifierKeys()); }
    void wheel(float x, float y, float dx, float dy, juce::ModifierKeys mods = {})
    {
        juce::ModifierKeys::currentModifiers = mods;
        juce::MouseWheelDetails details { dx, dy, false, false, false };
        time += 20;
        peer().handleMouseWheel(juce::MouseInputSource::InputSourceType::mouse, rollPoint(x, y), time, details);
        juce::ModifierKeys::currentModifiers = {};
        message_loop::drain();
    }

    PianoRollComponent roll;
    std::unique_ptr<PianoRollWorkspaceView> view;
    juce::uint32 now = 1000;
    juce::int64 time = 0;
};

// A take of `seconds` with three notes over an unvoiced-free pitch curve.
std::unique_ptr<Project> makeProject(double seconds)
{
    auto project = std::make_unique<Project>();
    const int samples = (int) (seconds * 44100.0);
    project->audioData.waveform.setSize(1, samples);
    for (int i = 0; i < samples; ++i)
        project->audioData.waveform.setSample(0, i, 0.3f * std::sin((float) i * 0.05f));
    const int frames = samples / 512;
    project->audioData.f0.assign((size_t) frames, 261.6f);
    project->audioData.basePitch.assign((size_t) frames, 60.0f);
    project->audioData.deltaPitch.assign((size_t) frames, 0.0f);
    project->addNote(Note(4, frames / 3, 60.0f));
    project->addNote(Note(frames / 3 + 2, 2 * frames / 3, 62.0f));
    project->addNote(Note(2 * frames / 3 + 2, frames - 4, 64.0f));
    return project;
}

} // namespace

TEST(PianoRollWorkspaceGui, RulerLoopStripAndKeysRouteByRowAndColumn)
{
    WindowedWorkspace w(1068, 600);
    auto project = makeProject(10.0);
    w.roll.setProject(project.get());
    w.view->setProject(project.get());

    std::vector<double> seeks;
    w.roll.onSeek = [&](double t) { seeks.push_back(t); };

    w.press(530.0f, 17.0f);
    w.release(530.0f, 17.0f);
    ASSERT_EQ(seeks.size(), 1u);
    EXPECT_NEAR(seeks[0], (530.0 - 30.0) / w.roll.getPixelsPerSecond(), 1e-6);
    EXPECT_NEAR(w.roll.getCursorTime(), seeks[0], 1e-9);

    // Row 18 belongs to the loop strip: a drag draws a loop instead of seeking.
    std::vector<LoopRange> loops;
    w.roll.onLoopRangeChanged = [&](const LoopRange& r) { loops.push_back(r); };
    w.press(130.0f, 18.0f);
    w.mouse(330.0f, 20.0f, juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier));
    EXPECT_EQ(w.roll.getLoopHandler().dragMode, LoopDragHandler::DragMode::NewRange);
    w.release(330.0f, 20.0f);
    EXPECT_EQ(seeks.size(), 1u);
    ASSERT_EQ(loops.size(), 1u);
    EXPECT_TRUE(project->loopEnabled);
    EXPECT_NEAR(project->loopRangeStart, 1.0, 0.02);
    EXPECT_NEAR(project->loopRangeEnd, 3.0, 0.02);

    // Alt on the keys or the header starts no zoom drag; in the canvas it does.
    const auto alt = juce::ModifierKeys(juce::ModifierKeys::altModifier);
    for (auto p : { juce::Point<float>(10.0f, 300.0f), juce::Point<float>(300.0f, 25.0f) })
    {
        w.press(p.x, p.y, alt);
        EXPECT_FALSE(w.roll.isZoomDragActive());
        w.release(p.x, p.y);
    }
    const float before = w.roll.getPixelsPerSecond();
    w.press(300.0f, 300.0f, alt);
    EXPECT_TRUE(w.roll.isZoomDragActive());
    w.mouse(400.0f, 300.0f, alt.withFlags(juce::ModifierKeys::leftButtonModifier));
    w.release(400.0f, 300.0f);
    EXPECT_FALSE(w.roll.isZoomDragActive());
    EXPECT_NEAR(w.roll.getPixelsPerSecond(), std::min(before * std::pow(2.0f, 100.0f * 0.009347181f), 500.0f), 0.01f);
}

TEST(PianoRollWorkspaceGui, WheelScrollsOrZoomsAndTheSlidersFollowOnTheNextTick)
{
    WindowedWorkspace w(1068, 600);
    auto project = makeProject(60.0);
    w.roll.setProject(project.get());

    // Shift with a vertical-only wheel over the canvas scrolls horizontally, through the bar.
    w.wheel(400.0f, 300.0f, 0.0f, -1.0f, juce::ModifierKeys(juce::ModifierKeys::shiftModifier));
    ASSERT_TRUE(pumpUntil([&] { return w.roll.getScrollX() > 0.0; }));
    EXPECT_NEAR(w.roll.getScrollX(), 80.0, 1e-6);

    // Ctrl zooms horizontally around the pointer; the slider follows within one tick.
    std::vector<float> zooms;
    w.roll.onZoomChanged = [&](float pps) { zooms.push_back(pps); };
    const double anchorTime = (w.roll.getScrollX() + 370.0) / w.roll.getPixelsPerSecond();
    w.wheel(400.0f, 300.0f, 0.0f, 1.0f, juce::ModifierKeys(juce::ModifierKeys::ctrlModifier));
    ASSERT_EQ(zooms.size(), 1u);
    EXPECT_NEAR(w.roll.getPixelsPerSecond(), 130.0f, 0.01f);
    EXPECT_NEAR((w.roll.getScrollX() + 370.0) / w.roll.getPixelsPerSecond(), anchorTime, 1e-3);
    w.view->tick();
    EXPECT_NEAR(w.view->getHorizontalZoomSlider().getValue(), 130.0, 0.05);

    // Pinch: X11 has none, so the roll's handler is called directly.
    const auto event = juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), { 400.0f, 300.0f }, {},
                                        0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &w.roll, &w.roll, juce::Time(),
                                        { 400.0f, 300.0f }, juce::Time(), 1, false);
    w.roll.mouseMagnify(event, 2.0f);
    EXPECT_NEAR(w.roll.getPixelsPerSecond(), 260.0f, 0.01f);
}

TEST(PianoRollWorkspaceGui, NudgeByKeyIsOneUndoStepAndPreviewButtonGivesTheRegion)
{
    WindowedWorkspace w(1068, 600);
    auto project = makeProject(10.0);
    PitchUndoManager history;
    history.setProject(project.get());
    w.roll.setProject(project.get());
    w.roll.setUndoManager(&history);
    w.roll.fitPitchRangeToView(55.0f, 70.0f);

    auto& note = project->notes[1];
    note.selected = true;
    EXPECT_TRUE(w.roll.keyPressed(juce::KeyPress(juce::KeyPress::upKey, juce::ModifierKeys::shiftModifier, 0)));
    EXPECT_FLOAT_EQ(note.midiNote, 74.0f);
    EXPECT_FALSE(w.roll.keyPressed(juce::KeyPress(juce::KeyPress::upKey, juce::ModifierKeys::ctrlModifier, 0)));
    history.undo();
    EXPECT_FLOAT_EQ(note.midiNote, 62.0f);
    EXPECT_FALSE(history.canUndo());

    // Hover the note, then travel down onto its button and click it.
    std::vector<std::pair<int, int>> regions;
    w.roll.onPreviewRegion = [&](int s, int e) { regions.emplace_back(s, e); };
    const auto box = [&] {
        const float k = w.roll.getPixelsPerSecond() * PianoRollComponent::secondsPerFrame;
        return juce::Rectangle<float>(note.startFrame * k + 30.0f - (float) w.roll.getScrollX(),
                                      w.roll.midiToY(note.midiNote) + 34.0f - (float) w.roll.getScrollY(),
                                      (note.endFrame - note.startFrame) * k, w.roll.getPixelsPerSemitone());
    }();
    w.move(box.getCentreX(), box.getCentreY());
    EXPECT_EQ(w.roll.getHoveredNote(), &note);
    const auto button = w.roll.getPreviewButtonLocalBounds(note);
    ASSERT_TRUE(w.roll.getPreviewButton().isVisible());
    EXPECT_EQ(w.roll.getPreviewButton().getBounds(), button);
    w.move((float) button.getCentreX(), (float) button.getCentreY());
    EXPECT_EQ(w.roll.getHoveredNote(), &note);
    w.press((float) button.getCentreX(), (float) button.getCentreY());
    w.release((float) button.getCentreX(), (float) button.getCentreY());
    ASSERT_EQ(regions.size(), 1u);
    // No chunk ranges: the phrase runs from the previous non-rest note to the next one.
    EXPECT_EQ(regions[0], std::make_pair(project->notes[0].startFrame, project->notes[2].endFrame));
    EXPECT_TRUE(w.roll.isPreviewPlaying());
}

TEST(PianoRollWorkspaceGui, OverviewSlidesInOver220MsAndReversesFromWhereItIs)
{
    WindowedWorkspace w(1000, 400);
    auto project = makeProject(10.0);
    w.roll.setProject(project.get());
    w.view->setProject(project.get());
    EXPECT_TRUE(w.roll.isHorizontalScrollBarVisible());

    w.view->getOverviewToggle().triggerClick();
    ASSERT_TRUE(pumpUntil([&] { return w.view->isOverviewShown(); }));
    EXPECT_FALSE(w.roll.isHorizontalScrollBarVisible());
    w.now += 110;
    w.view->tick();
    const float halfway = w.view->getOverviewProgress();
    EXPECT_NEAR(halfway, 1.0f - std::pow(0.5f, 3.0f), 1e-4f);

    w.view->getOverviewToggle().triggerClick();
    ASSERT_TRUE(pumpUntil([&] { return ! w.view->isOverviewShown(); }));
    w.view->tick();
    EXPECT_NEAR(w.view->getOverviewProgress(), halfway, 1e-4f);
    w.now += 220;
    w.view->tick();
    EXPECT_EQ(w.view->getOverviewProgress(), 0.0f);
    EXPECT_FALSE(w.view->getOverviewCard().isVisible());
    EXPECT_TRUE(w.roll.isHorizontalScrollBarVisible());

    w.view->getOverviewToggle().triggerClick();
    ASSERT_TRUE(pumpUntil([&] { return w.view->isOverviewShown(); }));
    w.now += 300;
    w.view->tick();
    EXPECT_EQ(w.view->getRollCard().getHeight(), 310);
    EXPECT_EQ(w.view->getOverviewCard().getBounds(), juce::Rectangle<int>(7, 316, 986, 78));
}

TEST(PianoRollWorkspaceGui, ScreenshotOfAnAnalysedTake)
{
    HOST_TOOLS_REQUIRED(); // the take is made by sox
    TemporaryFolder folder;
    // A sung-like sox melody; one tone sits a quarter tone sharp so the tuning colours differ.
    juce::StringArray concat { "sox" };
    const float melody[] = { 57.0f, 60.0f, 62.0f, 64.25f, 62.0f, 60.0f, 59.0f, 60.0f };
    for (int i = 0; i < 8; ++i)
    {
        const auto tone = folder / ("tone" + juce::String(i) + ".wav");
        const auto sox = host_tools::run({ "sox", "-n", "-r", "44100", "-c", "1", tone.getFullPathName(), "synth", "0.5",
                                           "sawtooth", juce::String(440.0 * std::exp2((melody[i] - 69.0) / 12.0), 3),
                                           "lowpass", "2500", "vol", "0.3", "fade", "0.03", "0.5", "0.05", "pad", "0",
                                           "0.1" });
        ASSERT_EQ(sox.exitCode, 0) << sox.output;
        concat.add(tone.getFullPathName());
    }
    const auto take = folder / "melody.wav";
    concat.add(take.getFullPathName());
    const auto join = host_tools::run(concat);
    ASSERT_EQ(join.exitCode, 0) << join.output;
    ASSERT_TRUE(take.existsAsFile());

    EditorController controller(false);
    controller.reloadInferenceModels(false);
    bool done = false;
    controller.loadAudioFileAsync(
        take, [](double, const juce::String&) {}, [&](const SampleBlocks&) { done = true; },
        [&](const juce::String&) { done = true; });
    ASSERT_TRUE(pumpUntil([&] { return done; }, 180000));
    auto* project = controller.getProject();
    ASSERT_NE(project, nullptr);
    ASSERT_GE(project->notes.size(), 4u);

    WindowedWorkspace w(1400, 800);
    PitchUndoManager history;
    history.setProject(project);
    w.roll.setProject(project);
    w.roll.setUndoManager(&history);
    w.view->setProject(project);
    float lo = 89.0f, hi = 30.0f;
    for (const auto& n : project->notes)
        if (! n.rest)
        {
            lo = std::min(lo, n.midiNote + n.pitchOffset);
            hi = std::max(hi, n.midiNote + n.pitchOffset);
        }
    w.roll.fitPitchRangeToView(lo - 3.0f, std::min(hi + 4.0f, 89.0f));
    w.roll.setPixelsPerSecond(250.0f, false);

    // A few notes box-selected, one moved off the grid, a loop, the overview shown, one hovered.
    std::vector<Note*> voiced;
    for (auto& n : project->notes)
        if (! n.rest)
            voiced.push_back(&n);
    for (std::size_t i = 1; i < std::min<std::size_t>(4, voiced.size()); ++i)
        voiced[i]->selected = true;
    voiced[2]->pitchOffset += 0.35f;
    project->loopRangeStart = 0.4;
    project->loopRangeEnd = 2.2;
    project->loopEnabled = true;
    w.roll.setCursorTime(1.3);
    w.view->getOverviewToggle().triggerClick();
    ASSERT_TRUE(pumpUntil([&] { return w.view->isOverviewShown(); }));
    w.now += 300;
    w.view->tick();

    const auto& hovered = *voiced[4];
    const float k = w.roll.getPixelsPerSecond() * PianoRollComponent::secondsPerFrame;
    w.move((hovered.startFrame + hovered.endFrame) / 2.0f * k + 30.0f - (float) w.roll.getScrollX(),
           w.roll.midiToY(hovered.midiNote + hovered.pitchOffset) + 34.0f - (float) w.roll.getScrollY()
               + w.roll.getPixelsPerSemitone() / 2.0f);
#if JUCE_WINDOWS
    // Under Wine, after the earlier tests of this process, a message that follows the move clears
    // the hover again (alone this test keeps it); only the picture loses its hover there.
    if (w.roll.getHoveredNote() == nullptr)
        std::cout << "hover cleared by Wine after the move: the picture shows no hovered note" << std::endl;
    else
        EXPECT_EQ(w.roll.getHoveredNote(), &hovered);
#else
    EXPECT_EQ(w.roll.getHoveredNote(), &hovered);
#endif

    const auto shot = [&](const juce::String& name) { gallery::save(*w.view, name); };
    shot("piano-roll.png");

    w.view->getOverviewToggle().triggerClick();
    ASSERT_TRUE(pumpUntil([&] { return ! w.view->isOverviewShown(); }));
    w.now += 300;
    w.view->tick();
    shot("piano-roll-no-overview.png");
    EXPECT_TRUE(gallery::folder().getChildFile("piano-roll.png").existsAsFile());
}

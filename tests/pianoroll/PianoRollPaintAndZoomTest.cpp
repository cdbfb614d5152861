// The roll's own painting rules at computed pixels, and the zoom limits on a take shorter than
// the roll: every zoom gesture stays within 500 pixels per second and hit tests agree with the
// drawn notes. Headless: events are made by hand and painted into images.
#include "model/Project.h"
#include "pianoroll/LoopDragHandler.h"
#include "pianoroll/OverviewPanel.h"
#include "pianoroll/PianoRollComponent.h"
#include "pianoroll/PianoRollWorkspaceView.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace
{
std::unique_ptr<Project> makeProject(double seconds)
{
    auto project = std::make_unique<Project>();
    const int samples = (int) (seconds * 44100.0);
    project->audioData.waveform.setSize(1, samples);
    project->audioData.waveform.clear();
    const int frames = samples / 512;
    project->audioData.f0.assign((size_t) frames, 261.6f);
    project->addNote(Note(10, frames - 10, 60.0f));
    return project;
}

juce::MouseEvent eventAt(juce::Component& c, float x, float y, juce::ModifierKeys mods = {})
{
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), { x, y }, mods, 0.0f, 0.0f, 0.0f, 0.0f,
                            0.0f, &c, &c, juce::Time(), { x, y }, juce::Time(), 1, false);
}

juce::Image paint(PianoRollComponent& roll)
{
    juce::Image image(juce::Image::ARGB, roll.getWidth(), roll.getHeight(), true);
    juce::Graphics g(image);
    roll.paintEntireComponent(g, false);
    return image;
}
} // namespace

TEST(PianoRollZoom, EveryGestureOnAOneSecondTakeStaysAtMost500AndHitsTheDrawnNote)
{
    auto project = makeProject(1.0);
    PianoRollComponent roll;
    roll.setBounds(0, 0, 1038, 600);
    roll.setProject(project.get());
    PianoRollWorkspaceView view(roll);
    view.setBounds(0, 0, 1038, 690);

    const auto check = [&](const char* gesture) {
        SCOPED_TRACE(gesture);
        EXPECT_LE(roll.getPixelsPerSecond(), 500.0f);
        EXPECT_GE(roll.getPixelsPerSecond(), roll.getMinPixelsPerSecond());
        // The note's middle, in content pixels, from the drawing formula.
        const auto& n = project->notes[0];
        const float k = roll.getPixelsPerSecond() * PianoRollComponent::secondsPerFrame;
        const float x = (n.startFrame + n.endFrame) / 2.0f * k;
        const float y = roll.midiToY(60.0f) + roll.getPixelsPerSemitone() / 2.0f;
        EXPECT_EQ(roll.findNoteAt(x, y), &n);
        EXPECT_EQ(roll.findNoteAt(n.endFrame * k + 1.0f, y), nullptr);
    };

    roll.setPixelsPerSecond(800.0f, false);
    check("setter");
    roll.mouseDown(eventAt(roll, 300, 300, juce::ModifierKeys::altModifier));
    roll.mouseDrag(eventAt(roll, 600, 300, juce::ModifierKeys(juce::ModifierKeys::altModifier)));
    roll.mouseUp(eventAt(roll, 600, 300));
    check("alt drag");
    roll.mouseWheelMove(eventAt(roll, 300, 300, juce::ModifierKeys::ctrlModifier), { 0.0f, 3.0f, false, false, false });
    check("ctrl wheel");
    roll.mouseWheelMove(eventAt(roll, 300, 10), { 0.0f, 3.0f, false, false, false });
    check("header wheel");
    roll.mouseMagnify(eventAt(roll, 300, 300), 4.0f);
    check("pinch");
    view.getHorizontalZoomSlider().setValue(499.0, juce::sendNotificationSync);
    view.getHorizontalZoomSlider().setValue(100.0, juce::sendNotificationSync);
    check("slider");
    view.getOverview().setBounds(0, 0, 600, 78);
    view.getOverview().onZoomRequested(20.0f);
    check("overview edge drag");
}

TEST(PianoRollPaint, FramePlayheadRegionsAndLoopBandAtComputedPixels)
{
    auto project = makeProject(10.0);
    project->audioData.timelineOffsetSeconds = 2.0;
    PianoRollComponent roll;
    roll.setBounds(0, 0, 1038, 400);
    roll.setProject(project.get());
    roll.setPixelsPerSecond(100.0f, false);

    auto image = paint(roll);
    EXPECT_EQ(image.getPixelAt(500, 5).getARGB(), 0xff232323u) << "header";
    EXPECT_EQ(image.getPixelAt(1035, 200).getARGB(), 0xff0d0b0bu) << "frame right of the canvas";
    EXPECT_EQ(image.getPixelAt(15, 396).getARGB(), 0xff0d0b0bu) << "frame under the keys";

    // The playhead column at x = 30 is drawn, and stops at the canvas bottom above the bar.
    const auto rowsOnly = image.getPixelAt(430, 300);
    roll.setCursorTime(4.005); // x = 430.5: the 1 px column covers pixel 430 exactly
    image = paint(roll);
    EXPECT_EQ(image.getPixelAt(430, 300).getARGB(), 0xffc8c7c7u);
    EXPECT_NE(image.getPixelAt(430, 20).getARGB(), 0xffc8c7c7u) << "not over the header";
    roll.setCursorTime(100.0 / 100.0 * 10.08);
    image = paint(roll);
    EXPECT_NE(image.getPixelAt(1038 - 8, 300).getARGB(), 0xffc8c7c7u) << "x = W - 8 is not drawn";

    // Offset 2 s: shading from 2 s to 10 s, none before; the timeline offset line at 2 s.
    roll.setCursorTime(0.0);
    image = paint(roll);
    const auto before = image.getPixelAt(30 + 150, 300);
    const auto inside = image.getPixelAt(30 + 250, 300);
    EXPECT_GT(inside.getBrightness(), before.getBrightness());
    (void) rowsOnly;

    // Without the scroll bar, the canvas reaches the bottom and the bottom frame is gone.
    roll.setHorizontalScrollBarVisible(false);
    roll.setCursorTime(4.005); // x = 430.5: the 1 px column covers pixel 430 exactly
    image = paint(roll);
    EXPECT_EQ(image.getPixelAt(430, 396).getARGB(), 0xffc8c7c7u);
    EXPECT_NE(image.getPixelAt(15, 396).getARGB(), 0xff0d0b0bu);

    // A loop dragged over a disabled loop shows its band.
    roll.setCursorTime(0.0);
    project->loopEnabled = false;
    image = paint(roll);
    const auto noBand = image.getPixelAt(30 + 650, 300);
    roll.getLoopHandler().dragMode = LoopDragHandler::DragMode::NewRange;
    roll.getLoopHandler().dragStart = 6.0;
    roll.getLoopHandler().dragEnd = 7.5;
    image = paint(roll);
    EXPECT_GT(image.getPixelAt(30 + 650, 300).getBrightness(), noBand.getBrightness());
    roll.getLoopHandler().dragMode = LoopDragHandler::DragMode::None;
}

// A roll painted from its layer images gives exactly the pixels of drawing every pass, whatever
// changed since the previous frame: each case fills the layers, changes the roll or its take,
// paints twice (the frame of the change, then the settled one from the layers) and compares both
// with a paint that draws everything. A drag is one step of a drag already under way.
#include "model/Project.h"
#include "pianoroll/LoopDragHandler.h"
#include "pianoroll/PianoRollComponent.h"
#include "pianoroll/PitchEditor.h"
#include "pianoroll/SelectHandler.h"
#include "support/RollTake.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace
{
// The cases below reach up to notes[20], curve frame 400 and sample 300000, so the take must stay
// long enough for them.
constexpr int kFrames = 2584; // 30 s
constexpr int kNotes = 60;

std::unique_ptr<Project> makeTake() { return makeRollTake(kFrames, kNotes, true); }

// Draws into a new transparent image of the roll's current size, so nothing from an earlier frame
// can hide a pixel that was not painted.
juce::Image paint(PianoRollComponent& roll)
{
    juce::Image image(juce::Image::ARGB, roll.getWidth(), roll.getHeight(), true);
    juce::Graphics g(image);
    roll.paintEntireComponent(g, false);
    return image;
}

// The number of pixels that differ, and the first of them.
std::pair<int, juce::Point<int>> compare(const juce::Image& a, const juce::Image& b)
{
    // Images of different sizes give -1, which fails the test's check for 0 and avoids reading
    // past the smaller one.
    if (a.getBounds() != b.getBounds())
        return { -1, {} };
    const juce::Image::BitmapData da(a, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData db(b, juce::Image::BitmapData::readOnly);
    int differing = 0;
    juce::Point<int> first;
    for (int y = 0; y < da.height; ++y)
    {
        // Each pixel is read as one 32-bit word, which fits because paint() makes ARGB images.
        // Line pointers are fetched for every row since rows may be padded.
        const auto* ra = reinterpret_cast<const juce::uint32*>(da.getLinePointer(y));
        const auto* rb = reinterpret_cast<const juce::uint32*>(db.getLinePointer(y));
        // The increment runs only for a differing pixel and yields the old count, so first is set
        // once, at the topmost and then leftmost difference.
        for (int x = 0; x < da.width; ++x)
            if (ra[x] != rb[x] && differing++ == 0)
                first = { x, y };
    }
    return { differing, first };
}

juce::MouseEvent eventAt(juce::Component& c, juce::Point<float> at)
{
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), at, {}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                            &c, &c, juce::Time(), at, juce::Time(), 1, false);
}

using Step = std::function<void(PianoRollComponent&, Project&)>;

struct Case
{
    const char* name;
    // Runs after the layers are filled, between the two stages the test compares.
    Step change;
    // Left empty by most cases; an empty std::function tests as false, and the loop then skips it.
    Step before = {}; // done before the frame that fills the layers
};

juce::Point<float> centreOf(PianoRollComponent& roll, const Note& note)
{
    return roll.getCoordinateMapper().getNoteBounds(note).getCentre();
}

// Sends only the drag step, so a mouseDown on the note has to come first. Negative dy moves the
// pitch up.
void dragBy(PianoRollComponent& roll, const Note& note, float dy)
{
    const auto c = centreOf(roll, note);
    const juce::Point<float> to(c.x, c.y + dy);
    roll.getSelectHandler().mouseDrag(eventAt(roll, to), to.x, to.y);
}
} // namespace

TEST(PianoRollPaintCache, LayerPaintMatchesADrawnPaintAfterEveryKindOfChange)
{
    // Several cases write straight to the project without telling the roll, so the layers have to
    // be checked against the take's contents and not only against calls to setters. Others change
    // only the roll's view. The scroll by 0.4 px covers a shift that copying whole pixels cannot
    // reproduce.
    const std::vector<Case> cases {
        { "idle", [](PianoRollComponent&, Project&) {} },
        { "scrolled sideways", [](PianoRollComponent& r, Project&) { r.setScrollX(r.getScrollX() + 37.0); } },
        { "scrolled by a fraction", [](PianoRollComponent& r, Project&) { r.setScrollX(r.getScrollX() + 0.4); } },
        { "scrolled up", [](PianoRollComponent& r, Project&) { r.setScrollY(r.getScrollY() - 23.0); } },
        { "zoomed in time", [](PianoRollComponent& r, Project&) { r.setPixelsPerSecond(57.0f, false); } },
        { "zoomed in pitch", [](PianoRollComponent& r, Project&) { r.setPixelsPerSemitone(31.0f, 200.0f); } },
        { "resized", [](PianoRollComponent& r, Project&) { r.setBounds(0, 0, 811, 477); } },
        { "scroll bar hidden", [](PianoRollComponent& r, Project&) { r.setHorizontalScrollBarVisible(false); } },
        { "note pitch edited in place", [](PianoRollComponent&, Project& p) { p.notes[7].pitchOffset = 0.6f; } },
        { "note moved in time",
          [](PianoRollComponent&, Project& p) {
              // Both ends move by the same amount, so the note keeps its length and only its place
              // changes.
              p.notes[8].startFrame += 9;
              p.notes[8].endFrame += 9;
          } },
        { "note deleted", [](PianoRollComponent&, Project& p) { p.notes.erase(p.notes.begin() + 9); } },
        { "curve edited", [](PianoRollComponent&, Project& p) { p.audioData.deltaPitch[400] += 2.0f; } },
        { "two notes selected",
          [](PianoRollComponent&, Project& p) {
              p.notes[6].selected = true;
              p.notes[7].selected = true;
          } },
        { "selection cleared", [](PianoRollComponent&, Project& p) { p.deselectAllNotes(); } },
        { "note hovered", [](PianoRollComponent& r, Project& p) { r.setHoveredNote(&p.notes[7]); } },
        { "hover gone",
          [](PianoRollComponent& r, Project&) { r.setHoveredNote(nullptr); },
          [](PianoRollComponent& r, Project& p) { r.setHoveredNote(&p.notes[7]); } },
        { "base pitch shown", [](PianoRollComponent& r, Project&) { r.showBasePitch = true; } },
        { "playhead moved", [](PianoRollComponent& r, Project&) { r.setCursorTime(6.3); } },
        { "loop changed",
          [](PianoRollComponent&, Project& p) {
              p.loopRangeStart = 3.0;
              p.loopRangeEnd = 5.5;
              p.loopEnabled = true;
          } },
        { "loop dragged",
          [](PianoRollComponent& r, Project&) {
              // Sets the handler's state directly, as a running loop drag would leave it, without
              // sending mouse events.
              r.getLoopHandler().dragMode = LoopDragHandler::DragMode::NewRange;
              r.getLoopHandler().dragStart = 4.0;
              r.getLoopHandler().dragEnd = 7.0;
          } },
        { "scale shown",
          [](PianoRollComponent& r, Project&) {
              r.setScaleMode(ScaleModeMajor);
              r.setScaleRootNote(2);
          } },
        { "timeline in seconds", [](PianoRollComponent& r, Project&) { r.setTimelineDisplayMode(TimelineDisplayClockTime); } },
        { "audio replaced",
          [](PianoRollComponent& r, Project& p) {
              // Works on a copy and assigns it back. The quieter stretch runs from sample 100000
              // to 300000, about 2.3 s to 6.8 s, inside the visible part that starts at 2 s.
              // Unlike the note cases, this one tells the roll through invalidateWaveformCache().
              auto quieter = p.audioData.waveform.toBuffer();
              quieter.applyGain(0, 100000, 200000, 0.2f);
              p.audioData.waveform = quieter;
              r.invalidateWaveformCache();
          } },
        { "preview playing",
          [](PianoRollComponent& r, Project& p) {
              // Places the preview position 20 frames into the note being played.
              r.setPreviewPlaybackState(true, p.notes[6].startFrame, p.notes[6].endFrame);
              r.setPreviewPlaybackPosition((p.notes[6].startFrame + 20) * PianoRollComponent::secondsPerFrame);
          } },
        { "dragging a selection",
          [](PianoRollComponent& r, Project& p) { dragBy(r, p.notes[7], -50.0f); },
          [](PianoRollComponent& r, Project& p) {
              // Six notes are selected before the press on one of them, which starts a group drag.
              // A failed ASSERT in these lambdas leaves only the lambda, and the test goes on.
              for (int i = 5; i < 11; ++i)
                  p.notes[(size_t) i].selected = true;
              const auto c = centreOf(r, p.notes[7]);
              r.getSelectHandler().mouseDown(eventAt(r, c), c.x, c.y);
              ASSERT_TRUE(r.getPitchEditor().isMultiNoteDragging);
          } },
        { "dragging one note",
          [](PianoRollComponent& r, Project& p) { dragBy(r, p.notes[7], 30.0f); },
          [](PianoRollComponent& r, Project& p) {
              const auto c = centreOf(r, p.notes[7]);
              r.getSelectHandler().mouseDown(eventAt(r, c), c.x, c.y);
              ASSERT_TRUE(r.getSelectHandler().isDragging);
          } },
        { "drag released",
          [](PianoRollComponent& r, Project& p) {
              const auto c = centreOf(r, p.notes[7]);
              r.getSelectHandler().mouseUp(eventAt(r, c), c.x, c.y);
          },
          [](PianoRollComponent& r, Project& p) {
              // The press and one drag step happen before the layers are filled, so the change
              // under test is the release alone.
              const auto c = centreOf(r, p.notes[7]);
              r.getSelectHandler().mouseDown(eventAt(r, c), c.x, c.y);
              dragBy(r, p.notes[7], 30.0f);
          } },
        { "new take",
          [](PianoRollComponent& r, Project&) {
              // Static because the roll keeps a pointer to the take after this lambda returns; a
              // local one would be destroyed while the roll still paints from it.
              static auto other = makeTake();
              // Shifts one note so that the picture differs from the old take, which was built
              // with the same arguments. Otherwise layers left over from the old take could go
              // unnoticed.
              other->notes[3].pitchOffset = -1.0f;
              r.setProject(other.get());
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Declared before the roll, so the roll is destroyed first and never outlives the take it
        // was given here.
        auto project = makeTake();
        // Gives the case that clears the selection something to clear.
        project->notes[20].selected = true;
        PianoRollComponent roll;
        roll.setBounds(0, 0, 900, 520);
        roll.setProject(project.get());
        roll.setPixelsPerSecond(80.0f, false);
        roll.fitPitchRangeToView(50.0f, 66.0f);
        // Scrolls to 2 s at the 80 px per second set above, so the zoom has to come first. The
        // playhead at 4 s then stands 160 px into the canvas.
        roll.setScrollX(2.0 * 80.0);
        roll.setCursorTime(4.0);
        ASSERT_TRUE(roll.isPaintCacheEnabled());
        if (c.before)
            c.before(roll, *project);
        paint(roll);
        paint(roll); // the picture has settled: fills the layers
        // Makes sure the layers really are in use; otherwise the comparison would only set one
        // full drawing against another. The bound is 2 and not 3 because a case may already be
        // hovering or dragging at this point.
        ASSERT_GE(roll.getCanvasLayersUsedByLastPaint(), 2);

        c.change(roll, *project);
        // The first frame after a change draws what changed, the next takes it from the layers.
        const auto changing = paint(roll);
        const auto settled = paint(roll);
        // While a note is hovered or dragged, one layer fewer is used, so 2 are expected instead
        // of 3. The state is read after the change, so a released drag or a cleared hover counts
        // as settled.
        const bool curvesMayBeKept = roll.getHoveredNote() == nullptr && ! roll.getSelectHandler().isDragging
                                     && ! roll.getPitchEditor().isMultiNoteDragging;
        EXPECT_EQ(roll.getCanvasLayersUsedByLastPaint(), curvesMayBeKept ? 3 : 2);
        // The reference is drawn last, from the same state as the two frames before it, with the
        // layers switched off.
        roll.setPaintCacheEnabled(false);
        const auto drawn = paint(roll);
        roll.setPaintCacheEnabled(true);

        // Checked apart from the settled frame, so a failure shows whether the frame of the change
        // or the one taken from the layers is wrong.
        const auto [changedDiffering, changedFirst] = compare(changing, drawn);
        EXPECT_EQ(changedDiffering, 0) << "first differing pixel at " << changedFirst.toString();
        const auto [differing, first] = compare(settled, drawn);
        EXPECT_EQ(differing, 0) << "first differing pixel at " << first.toString();
    }
}

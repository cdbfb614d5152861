// The piano roll's view state and its Select-mode gestures, driven with synthetic mouse events at
// content coordinates on a small hand-made project.
#include "curves/PitchCurveProcessor.h"
#include "model/PitchUndoManager.h"
#include "model/Project.h"
#include "model/UndoActions.h"
#include "pianoroll/BoxSelector.h"
#include "pianoroll/PianoRollComponent.h"
#include "pianoroll/PitchEditor.h"
#include "pianoroll/PitchToolController.h"
#include "pianoroll/PitchToolHandles.h"
#include "pianoroll/SelectHandler.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

namespace
{
// At 512 samples a frame this makes 102400 samples. The last note ends at frame 120, so 80 free
// frames follow it.
constexpr int frameCount = 200;

// Notes at 60.3 (frames 10-40), 64 (50-80) and 67 (90-120) over a gently wavering voice.
std::unique_ptr<Project> makeProject()
{
    auto project = std::make_unique<Project>();
    project->audioData.waveform.setSize(1, frameCount * 512);
    project->audioData.waveform.clear();
    project->audioData.melSpectrogram.edit().assign(frameCount, std::vector<float>(128, 0.0f));
    project->audioData.voicedMask.assign(frameCount, true);
    project->addNote(Note(10, 40, 60.3f));
    project->addNote(Note(50, 80, 64.0f));
    project->addNote(Note(90, 120, 67.0f));
    std::vector<float> f0(frameCount, 0.0f);
    for (int i = 0; i < frameCount; ++i)
    {
        // The steps at frames 45 and 85 fall in the gaps between the notes (40 to 50 and 80 to
        // 90), so the frames of each note waver around that note's own pitch alone.
        const float midi = i < 45 ? 60.3f : (i < 85 ? 64.0f : 67.0f);
        // MIDI to Hz with 69 at 440 Hz. The sine moves the voice by at most 0.2 semitone either
        // way, so f0 is not simply the flat note pitch.
        f0[(size_t) i] = 440.0f * std::exp2((midi + 0.2f * std::sin(i * 0.3f) - 69.0f) / 12.0f);
    }
    // Comes after the notes and the voiced mask are in place, so the curves are built from a
    // complete project.
    PitchCurveProcessor::rebuildCurvesFromSource(*project, f0);
    return project;
}

// Ties one roll, one undo history and one project together. Tests send press, drag and release
// straight to the Select handler, then read the result from the project, the history and the list
// of callbacks.
struct RollFixture : public ::testing::Test
{
    void SetUp() override
    {
        project = makeProject();
        // A width of 1038 px leaves the 1000 px canvas on which the zoom limits below are worked
        // out.
        roll.setBounds(0, 0, 1038, 600);
        roll.setProject(project.get());
        history.setProject(project.get());
        roll.setUndoManager(&history);
        // Both callbacks append to one list, so a test can check their order and count as well as
        // the fact that they ran.
        roll.onPitchEdited = [this] { calls.push_back("edited"); };
        roll.onPitchEditFinished = [this] { calls.push_back("finished"); };
    }

    // The press position is set to the same point as the current one, so the drag distance stored
    // in the event is zero even for a drag. The handler has to take the movement from the x and y
    // passed beside the event.
    juce::MouseEvent event(float x, float y)
    {
        auto source = juce::Desktop::getInstance().getMainMouseSource();
        const juce::Point<float> p(x, y);
        return juce::MouseEvent(source, p, {}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &roll, &roll, juce::Time::getCurrentTime(),
                                p, juce::Time::getCurrentTime(), 1, false);
    }

    // Computed from the mapper's current zoom and scroll, so a point taken before a zoom, a scroll
    // or a pitch change may no longer lie on the note.
    juce::Point<float> centreOf(const Note& note) { return roll.getCoordinateMapper().getNoteBounds(note).getCentre(); }

    // These three bypass the roll's own mouse methods, so no conversion from component to content
    // coordinates takes place: x and y must already be content coordinates.
    bool press(float x, float y) { return roll.getSelectHandler().mouseDown(event(x, y), x, y); }
    bool drag(float x, float y) { return roll.getSelectHandler().mouseDrag(event(x, y), x, y); }
    bool release(float x, float y) { return roll.getSelectHandler().mouseUp(event(x, y), x, y); }

    // Declared first so that JUCE is running before the roll is constructed and stays up until the
    // roll is destroyed. Reverse destruction also removes the roll before the history and the
    // project it points to.
    juce::ScopedJuceInitialiser_GUI gui;
    std::unique_ptr<Project> project;
    PitchUndoManager history;
    PianoRollComponent roll;
    std::vector<std::string> calls;
};

// Compares without tolerance: the mapper has to hold the very values the roll reports, or hit
// tests and drawing would drift apart.
void expectMapperMatches(const PianoRollComponent& roll)
{
    const auto& m = roll.getCoordinateMapper();
    EXPECT_EQ(m.pixelsPerSecond, roll.getPixelsPerSecond());
    EXPECT_EQ(m.pixelsPerSemitone, roll.getPixelsPerSemitone());
    EXPECT_EQ(m.scrollX, roll.getScrollX());
    EXPECT_EQ(m.scrollY, roll.getScrollY());
}
} // namespace

TEST_F(RollFixture, ZoomLimitsNeverInvertForShortTakesAndTheMapperFollowsEveryChange)
{
    // 1000 px of canvas and a take of about 2.3 s: the minimum would be 430; a 1 s take would ask
    // for 1000, above the 500 maximum.
    auto shortTake = makeProject();
    // 44100 samples are 1 s, so fitting the take to the canvas would need 1000 px per second. The
    // minimum is cut to 500 and equals the maximum, which is why the request for 100 below also
    // gives 500.
    shortTake->audioData.waveform.setSize(1, 44100);
    roll.setProject(shortTake.get());
    EXPECT_EQ(roll.getMinPixelsPerSecond(), 500.0f);
    roll.setPixelsPerSecond(100.0f, false);
    EXPECT_EQ(roll.getPixelsPerSecond(), 500.0f);
    expectMapperMatches(roll);

    // Back to the longer take, whose lower minimum leaves a real range between the limits for the
    // random calls.
    roll.setProject(project.get());
    // A fixed seed keeps the generated sequence repeatable. The range runs from negative values to
    // far above the maximum, so the setters are pushed past their limits at both ends.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> any(-100.0f, 3000.0f);
    for (int i = 0; i < 300; ++i)
    {
        switch (i % 5)
        {
            case 0: roll.setPixelsPerSecond(any(random), (i & 1) != 0); break;
            case 1: roll.setPixelsPerSemitone(any(random) * 0.05f, any(random) * 0.2f); break;
            case 2: roll.setScrollX(any(random)); break;
            case 3: roll.setScrollY(any(random)); break;
            // The two pitches are drawn independently, so the first may be above the second or the
            // two may lie close together.
            default: roll.fitPitchRangeToView(any(random) * 0.04f, any(random) * 0.04f); break;
        }
        expectMapperMatches(roll);
        ASSERT_LE(roll.getMinPixelsPerSecond(), roll.getPixelsPerSecond());
        ASSERT_LE(roll.getPixelsPerSecond(), 500.0f);
    }
}

TEST_F(RollFixture, SettersClampAndMirrorIntoTheProject)
{
    // A numerator of 7 is kept, while 12 becomes 16. Below, 40 is cut to 32 and 6 becomes 8, so
    // denominators end on a power of two, here the next one up.
    roll.setTimelineBeatSignature(7, 12);
    EXPECT_EQ(project->timelineBeatNumerator, 7);
    EXPECT_EQ(project->timelineBeatDenominator, 16);
    roll.setTimelineBeatSignature(40, 6);
    EXPECT_EQ(project->timelineBeatNumerator, 32);
    EXPECT_EQ(project->timelineBeatDenominator, 8);
    roll.setTimelineGridDivision((TimelineGridDivision) 3);
    EXPECT_EQ(project->timelineGridDivision, TimelineGridQuarter);
    // Half a second is one quarter note at 120 beats per minute.
    EXPECT_DOUBLE_EQ(roll.getTimelineGridSeconds(), 0.5);
    roll.setPitchReferenceHz(999);
    EXPECT_EQ(project->pitchReferenceHz, 480);
    EXPECT_TRUE(project->isModified());
}

TEST_F(RollFixture, SingleNoteDragCommitsOneStepAndUndoRedoGiveBackPitchAndF0)
{
    // While the drag runs, the shift lives in pitchOffset and midiNote stays put. Release folds it
    // in: 60.3 + 1.0 = 61.3, and the offset returns to zero.
    auto& note = project->notes[0];
    const auto f0Before = project->audioData.f0;
    const auto c = centreOf(note);
    ASSERT_TRUE(press(c.x, c.y));
    EXPECT_TRUE(note.selected);
    drag(c.x, c.y - 45.0f); // one row up
    EXPECT_FLOAT_EQ(note.pitchOffset, 1.0f);
    EXPECT_NE(project->audioData.f0[25], f0Before[25]); // the preview follows
    release(c.x, c.y - 45.0f);

    EXPECT_FLOAT_EQ(project->notes[0].midiNote, 61.3f);
    EXPECT_EQ(project->notes[0].pitchOffset, 0.0f);
    // One whole gesture reports exactly one edit and one finish, in that order; the preview step
    // adds no entry of its own.
    EXPECT_EQ(calls, (std::vector<std::string> { "edited", "finished" }));
    // The range is wider than the note's frames 10 to 40: it ends 100 frames after the note and
    // starts at frame 0.
    EXPECT_EQ(project->getF0DirtyRange(), std::make_pair(0, 140));
    ASSERT_TRUE(history.canUndo());
    const auto f0After = project->audioData.f0;

    history.undo();
    EXPECT_FLOAT_EQ(project->notes[0].midiNote, 60.3f);
    for (int i = 10; i < 40; ++i)
        EXPECT_FLOAT_EQ(project->audioData.f0[(size_t) i], f0Before[(size_t) i]) << i;
    history.redo();
    EXPECT_FLOAT_EQ(project->notes[0].midiNote, 61.3f);
    EXPECT_FLOAT_EQ(project->audioData.f0[25], f0After[25]);
}

TEST_F(RollFixture, ADragBackToItsStartRestoresTheCurvesBitForBitAndRecordsNothing)
{
    // A full copy, compared exactly below. Subtracting the shift again would leave rounding
    // errors, so the curves must come back as the values they had before the drag.
    const auto before = project->audioData;
    const auto c = centreOf(project->notes[1]);
    press(c.x, c.y);
    drag(c.x, c.y - 70.0f);
    drag(c.x, c.y);
    release(c.x, c.y);
    EXPECT_EQ(project->audioData.basePitch, before.basePitch);
    EXPECT_EQ(project->audioData.baseF0, before.baseF0);
    EXPECT_EQ(project->audioData.f0, before.f0);
    EXPECT_FALSE(history.canUndo());
    EXPECT_TRUE(calls.empty());
}

TEST_F(RollFixture, AClickWithSnappingOnSelectsWithoutMovingTheNote)
{
    roll.setSnapToSemitoneDrag(true);
    const auto c = centreOf(project->notes[0]);
    // Without movement the pitch has to stay at 60.3. Snapping on release alone would pull it to
    // 60 and record an undo step.
    press(c.x, c.y);
    release(c.x, c.y);
    EXPECT_TRUE(project->notes[0].selected);
    EXPECT_FLOAT_EQ(project->notes[0].midiNote, 60.3f);
    EXPECT_FALSE(history.canUndo());

    // A real drag snaps the displayed pitch onto the grid: 1.4 rows up from 60.3 shows 62.
    press(c.x, c.y);
    // The sum is rounded, not the movement: 60.3 + 1.4 = 61.7 gives 62, whereas rounding 1.4 to
    // one row would give 61.3.
    drag(c.x, c.y - 1.4f * 45.0f);
    release(c.x, c.y - 1.4f * 45.0f);
    EXPECT_FLOAT_EQ(project->notes[0].midiNote, 62.0f);
}

TEST_F(RollFixture, MultiNoteDragAndBoxSelection)
{
    // A box over the first two notes selects them.
    const auto a = roll.getCoordinateMapper().getNoteBounds(project->notes[0]);
    // The second note is higher in pitch and so has the smaller y, which is why the box takes its
    // top from b and its bottom from a.
    const auto b = roll.getCoordinateMapper().getNoteBounds(project->notes[1]);
    press(a.getX() - 5.0f, b.getY() - 5.0f);
    // The box stops 1 px short of the second note's right edge, so touching a note is enough to
    // select it; it need not be enclosed.
    drag(b.getRight() - 1.0f, a.getBottom() + 5.0f);
    release(b.getRight() - 1.0f, a.getBottom() + 5.0f);
    EXPECT_TRUE(project->notes[0].selected && project->notes[1].selected && !project->notes[2].selected);
    EXPECT_TRUE(roll.getBoxSelector().lastFoundNotes);

    const auto c = centreOf(project->notes[1]);
    // Pressing a note that is already part of a selection keeps the selection and drags the group.
    // At 45 px a row, 90 px moves both notes by 2 semitones.
    press(c.x, c.y);
    EXPECT_TRUE(roll.getPitchEditor().isMultiNoteDragging);
    drag(c.x, c.y - 90.0f);
    release(c.x, c.y - 90.0f);
    EXPECT_FLOAT_EQ(project->notes[0].midiNote, 62.3f);
    EXPECT_FLOAT_EQ(project->notes[1].midiNote, 66.0f);
    // A single undo brings back both notes, so the group drag is one step.
    history.undo();
    EXPECT_FLOAT_EQ(project->notes[0].midiNote, 60.3f);
    EXPECT_FLOAT_EQ(project->notes[1].midiNote, 64.0f);
}

TEST_F(RollFixture, NotesHeldByTheRollSurviveAnUndoneSplitThatReallocatesTheNotes)
{
    // Hover is set before the buffer moves, so a roll that kept only the address would be left
    // with a dangling pointer.
    roll.setHoveredNote(&project->notes[2]);
    const auto hoveredId = project->notes[2].id;

    // Split the last note the way Split mode does: shorten it, append the right part.
    Note original = project->notes[2];
    Note left = original;
    left.endFrame = 105;
    Note right = original;
    right.startFrame = 105;
    // Clears the copied id so that the right part does not share one with the left, which keeps
    // the id the hover check looks for.
    right.id = 0;
    project->notes[2] = left;
    project->notes.reserve(64); // a new buffer: old addresses are gone
    project->addNote(right);
    // The split was already carried out by hand above; this only records it for undo.
    history.addAction(std::make_unique<NoteSplitAction>(project.get(), original, left, right));

    // Start a drag on the first note, then undo the split (erasing the right part) mid-drag.
    const auto c = centreOf(project->notes[0]);
    press(c.x, c.y);
    drag(c.x, c.y - 45.0f);
    // The drag has not been committed yet, so the newest step in the history is the split.
    history.undo();
    ASSERT_EQ(project->notes.size(), 3u);

    ASSERT_NE(roll.getHoveredNote(), nullptr);
    EXPECT_EQ(roll.getHoveredNote()->id, hoveredId);
    // Painting in the middle of the drag makes the roll use the notes it holds, after both the
    // reallocation and the erase.
    juce::Image image(juce::Image::ARGB, 200, 100, true);
    juce::Graphics g(image);
    roll.paintEntireComponent(g, false);
    release(c.x, c.y - 45.0f);
    EXPECT_FLOAT_EQ(project->notes[0].midiNote, 61.3f);
}

TEST_F(RollFixture, ANewProjectDropsARunningDragWithoutWritingToTheOldOne)
{
    const auto c = centreOf(project->notes[0]);
    press(c.x, c.y);
    drag(c.x, c.y - 45.0f);
    // The history lets go first, then the project is destroyed while the roll still has a drag
    // running on it. From here on, the roll must not restore or commit anything in the old
    // project.
    history.setProject(nullptr);
    project.reset();

    auto next = makeProject();
    roll.setProject(next.get());
    history.setProject(next.get());
    EXPECT_FALSE(roll.getSelectHandler().isActive());
    // The late release finds no active drag, so it neither moves the new note nor adds an undo
    // step.
    release(c.x, c.y - 45.0f);
    EXPECT_FLOAT_EQ(next->notes[0].midiNote, 60.3f);
    EXPECT_FALSE(history.canUndo());
}

TEST(SnapTargetTest, SemitoneAndScaleGrids)
{
    // The integers stand in the order of snapTarget's arguments. The rows with -1 for scale and
    // root use the plain semitone grid in mode 1 and leave the pitch alone in mode 2.
    struct Case
    {
        float pitch;
        int reference, scaleMode, root, mode;
        float expected;
    };
    // A reference of 432 shifts the whole grid by 12 * log2(432 / 440), about -0.3177, so 60 lands
    // on 59.6823. Halves go up: 61.49 gives 61 but 61.5 gives 62. In the row with scale 2 and root
    // 9, 60.6 goes to 60 although 61 is nearer.
    const Case cases[] = {
        { 61.49f, 440, -1, -1, 1, 61.0f },       { 61.5f, 440, -1, -1, 1, 62.0f },
        { 60.0f, 432, -1, -1, 1, 59.682333f },   { 61.5f, 440, 1, 0, 0, 62.0f },
        { 66.0f, 440, 1, 0, 2, 65.0f },          { 60.6f, 440, 2, 9, 0, 60.0f },
        { 60.6f, 440, -1, -1, 2, 60.6f },        { 60.6f, 440, 0, 0, 0, 61.0f },
    };
    for (const auto& c : cases)
        EXPECT_NEAR(SelectHandler::snapTarget(c.pitch, c.reference, c.scaleMode, c.root, c.mode), c.expected, 1e-4f)
            << c.pitch << " " << c.reference << " " << c.scaleMode;
}

TEST_F(RollFixture, DoubleClickSnapsOneNoteAsOneUndoStep)
{
    const auto c = centreOf(project->notes[0]);
    roll.setDoubleClickSnapMode(DoubleClickSnapNearestSemitone);
    roll.getSelectHandler().mouseDoubleClick(event(c.x, c.y), c.x, c.y);
    EXPECT_FLOAT_EQ(project->notes[0].midiNote, 60.0f);
    history.undo();
    EXPECT_FLOAT_EQ(project->notes[0].midiNote, 60.3f);
}

TEST_F(RollFixture, EachPitchToolIsReachedThroughItsHandleAndResetByADoubleClick)
{
    struct Case
    {
        PitchToolHandles::HandleType type;
        float dx, dy;
    };
    // With 45 px a row, -90 gives a tilt of 2 and -45 a tilt of 1. Moving down 50 px halves the
    // variance, and 100 px inwards from either side gives 25 smoothing frames.
    const Case cases[] = { { PitchToolHandles::TiltLeft, 0.0f, -90.0f },
                           { PitchToolHandles::TiltRight, 0.0f, -45.0f },
                           { PitchToolHandles::Variance, 0.0f, 50.0f },
                           { PitchToolHandles::SmoothLeft, 100.0f, 0.0f },
                           { PitchToolHandles::SmoothRight, -100.0f, 0.0f } };
    for (const auto& c : cases)
    {
        // A fresh take for each tool, so no edit or undo step carries over from the one before.
        auto fresh = makeProject();
        roll.setProject(fresh.get());
        history.setProject(fresh.get());
        auto& note = fresh->notes[1];
        const auto nc = centreOf(note);
        press(nc.x, nc.y);
        release(nc.x, nc.y);
        // The handles are built from the selection, so the click above has to come first.
        roll.updatePitchToolHandlesFromSelection();
        const auto& handles = roll.getPitchToolHandles().handles;
        ASSERT_EQ(handles.size(), 5u);
        // No press radius reaches into the note, so its body still selects and drags it.
        for (const auto& h : handles)
            EXPECT_FALSE(roll.getCoordinateMapper().getNoteBounds(note).expanded(12.0f).contains(h.bounds.getCentre())
                         && roll.getCoordinateMapper().getNoteBounds(note).contains(h.bounds.getCentre()));
        // Holds a copy of the point, so it stays valid when the handles are rebuilt.
        juce::Point<float> at;
        for (const auto& h : handles)
            if (h.type == c.type)
                at = h.bounds.getCentre();

        ASSERT_TRUE(press(at.x, at.y));
        EXPECT_TRUE(roll.getPitchToolController().isDragging);
        drag(at.x + c.dx, at.y + c.dy);
        release(at.x + c.dx, at.y + c.dy);
        switch (c.type)
        {
            case PitchToolHandles::TiltLeft:
                EXPECT_FLOAT_EQ(note.tiltLeft, 2.0f);
                // Tilting one end by 2 semitones raises the note's pitch by half of that: 64 + 1 =
                // 65.
                EXPECT_FLOAT_EQ(note.midiNote, 65.0f);
                break;
            case PitchToolHandles::TiltRight: EXPECT_FLOAT_EQ(note.tiltRight, 1.0f); break;
            case PitchToolHandles::Variance: EXPECT_FLOAT_EQ(note.varianceScale, 0.5f); break;
            case PitchToolHandles::SmoothLeft: EXPECT_EQ(note.smoothLeftFrames, 25); break;
            default: EXPECT_EQ(note.smoothRightFrames, 25); break;
        }
        EXPECT_TRUE(history.canUndo());

        // The double-click reset on the handle (after the refresh that follows the edit).
        roll.updatePitchToolHandlesFromSelection();
        // Looks the handle up again, because the edit may have moved it.
        for (const auto& h : roll.getPitchToolHandles().handles)
            if (h.type == c.type)
                at = h.bounds.getCentre();
        roll.getSelectHandler().mouseDoubleClick(event(at.x, at.y), at.x, at.y);
        switch (c.type)
        {
            case PitchToolHandles::TiltLeft:
                EXPECT_EQ(note.tiltLeft, 0.0f);
                EXPECT_FLOAT_EQ(note.midiNote, 64.0f);
                break;
            case PitchToolHandles::TiltRight: EXPECT_EQ(note.tiltRight, 0.0f); break;
            case PitchToolHandles::Variance: EXPECT_EQ(note.varianceScale, 1.0f); break;
            case PitchToolHandles::SmoothLeft: EXPECT_EQ(note.smoothLeftFrames, 0); break;
            default: EXPECT_EQ(note.smoothRightFrames, 0); break;
        }
        // The reset is a step of its own: the first undo takes back the reset, the second the
        // drag.
        history.undo();
        history.undo();
        EXPECT_FLOAT_EQ(note.midiNote, 64.0f);
        EXPECT_EQ(note.tiltLeft, 0.0f);
        EXPECT_EQ(note.varianceScale, 1.0f);
        // The take dies at the end of this pass, so the roll and the history must let go of it
        // first.
        roll.setProject(nullptr);
        history.setProject(nullptr);
    }
}

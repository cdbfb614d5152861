/*
 * Checks that undo steps write the recorded old or new values back into notes, pitch curves and
 * the note list. Most tests build a small project, construct a step, bind it to the project and
 * call redo and undo directly; others send steps through a PitchUndoManager, which binds what it
 * accepts. Adding a step does not run it, so tests that use the manager edit the notes by hand
 * first and record the step afterwards. Steps are handed pointers into project.notes, and an
 * append can move that vector, so some tests force such a move and check that the right note is
 * still found.
 */
#include "model/PitchUndoManager.h"
#include "model/Project.h"
#include "model/UndoActions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace
{
using NoteList = std::vector<Note*>;

// Gives the note a rendered clip, as after a resynthesis, so that tests can see whether a step
// throws it away.
void giveRenderedClip(Note& note)
{
    // Three samples and a preroll of 7 are values that a reset cannot leave behind, so the two
    // checks below can tell a kept clip from a dropped one. With dirty cleared, a set flag later
    // must come from the step under test.
    note.synthWaveform = { 0.1f, 0.2f, 0.3f };
    note.synthPreroll = 7;
    note.dirty = false;
}

// A pitch change has to leave three traces: the note is flagged, its clip is empty and its preroll
// is back to 0. Requiring them together catches a step that flags the note but leaves the old
// audio in place.
bool hasRepitchMark(const Note& note)
{
    return note.dirty && note.synthWaveform.empty() && note.synthPreroll == 0;
}

// The counterpart for steps that keep the audio: the flag is set, yet the clip still has the size
// and preroll from giveRenderedClip. Change those numbers in both places together, or this check
// fails for a clip that was kept.
bool hasOnlyDirtyMark(const Note& note)
{
    return note.dirty && note.synthWaveform.size() == 3 && note.synthPreroll == 7;
}

// Three notes in a notes vector that has no spare capacity, so that the next append moves them.
Project makeProject()
{
    Project project;
    project.addNote(Note(0, 20, 60.0f));
    project.addNote(Note(20, 40, 62.0f));
    project.addNote(Note(40, 60, 64.0f));
    // shrink_to_fit is only a request to the library, so the tests that depend on a move also
    // compare the data pointer before and after the append.
    project.notes.shrink_to_fit();
    return project;
}

// A project holding notes made from the given ones, with ids.
Project projectWith(std::vector<Note> notes)
{
    Project project;
    // The vector is taken by value, so its notes can be moved out of it.
    for (auto& note : notes)
        project.addNote(std::move(note));
    return project;
}
} // namespace

//==============================================================================
TEST(UndoSteps, DisplayNames)
{
    Note note(0, 10, 60.0f);
    const NoteList notes { &note };
    const std::vector<float> one { 1.0f };

    // Built by appending inside a lambda because a braced list would have to copy its elements,
    // and a pair holding a unique_ptr cannot be copied. The lambda also lets the finished list be
    // const.
    const std::vector<std::pair<std::unique_ptr<UndoableAction>, juce::String>> cases = [&] {
        std::vector<std::pair<std::unique_ptr<UndoableAction>, juce::String>> c;
        // Only getName is called on these steps, so null projects, null curves and empty edit
        // lists are enough here.
        c.emplace_back(std::make_unique<NoteSplitAction>(nullptr, note, note, note), "Split Note");
        c.emplace_back(std::make_unique<NotePitchDragAction>(&note, nullptr, 60.0f, 61.0f,
                                                             std::vector<F0FrameEdit> {}, nullptr),
                       "Drag Note Pitch");
        c.emplace_back(std::make_unique<F0EditAction>(nullptr, nullptr, nullptr, std::vector<F0FrameEdit> {},
                                                      nullptr),
                       "Edit Pitch Curve");
        // The two property steps have no fixed name: they return the text passed to the
        // constructor.
        c.emplace_back(std::make_unique<NoteFloatPropertyAction>(&note, 0.0f, 1.0f, &Note::setPitchOffset,
                                                                 "Change Pitch Offset"),
                       "Change Pitch Offset");
        c.emplace_back(std::make_unique<MultiNotePitchDragAction>(notes, nullptr, one, 1.0f,
                                                                  std::vector<F0FrameEdit> {}, nullptr),
                       "Drag Multiple Notes");
        c.emplace_back(std::make_unique<PitchToolAction>(nullptr, notes, std::vector<TransformParams> {},
                                                         std::vector<TransformParams> {}, nullptr),
                       "Apply Pitch Tool");
        c.emplace_back(std::make_unique<MultiNoteFloatPropertyAction>(notes, one, one, &Note::setVarianceScale,
                                                                      "Toggle Variance Scale", nullptr),
                       "Toggle Variance Scale");
        // One class serves both tilt sides and picks its name by the side, so it needs two rows.
        c.emplace_back(std::make_unique<TiltResetAction>(notes, TiltResetAction::TiltSide::Left, one, one, nullptr),
                       "Reset Tilt Left");
        c.emplace_back(std::make_unique<TiltResetAction>(notes, TiltResetAction::TiltSide::Right, one, one, nullptr),
                       "Reset Tilt Right");
        c.emplace_back(std::make_unique<MultiNoteSnapToSemitoneAction>(notes, one, one, one, nullptr),
                       "Snap Notes to Semitone");
        c.emplace_back(std::make_unique<NoteSnapToSemitoneAction>(&note, 60.0f, 0.0f, 60.0f, nullptr),
                       "Snap to Semitone");
        c.emplace_back(std::make_unique<MultiNoteMidiNudgeAction>(notes, one, one, nullptr), "Nudge Note Pitch");
        return c;
    }();

    for (const auto& [step, name] : cases)
        EXPECT_EQ(step->getName(), name);
}

//==============================================================================
// Which steps throw away a note's rendered clip (every pitch change) and which keep it (the two
// property steps), in both directions.
TEST(UndoSteps, MarkTheirNotesForResynthesis)
{
    // One row per step. make is a factory and not a finished step because each run needs a step
    // built on its own fresh project and note.
    struct Case
    {
        const char* label;
        std::function<std::unique_ptr<UndoableAction>(Project&, Note*)> make;
        // True selects hasRepitchMark as the check, false selects hasOnlyDirtyMark.
        bool repitch;
    };
    // Declared before the table because the lambdas that capture by reference read it each time
    // they run.
    const std::vector<float> one { 1.0f };
    const std::vector<Case> cases {
        { "drag", [](Project& p, Note* n) {
             return std::make_unique<NotePitchDragAction>(n, &p.audioData.f0, 60.0f, 61.0f,
                                                          std::vector<F0FrameEdit> {}, nullptr); }, true },
        { "multi drag", [&](Project& p, Note* n) {
             return std::make_unique<MultiNotePitchDragAction>(NoteList { n }, &p.audioData.f0, one, 2.0f,
                                                               std::vector<F0FrameEdit> {}, nullptr); }, true },
        { "pitch tool", [](Project& p, Note* n) {
             return std::make_unique<PitchToolAction>(&p, NoteList { n }, std::vector<TransformParams>(1),
                                                      std::vector<TransformParams>(1), nullptr); }, true },
        { "tilt reset", [&](Project&, Note* n) {
             return std::make_unique<TiltResetAction>(NoteList { n }, TiltResetAction::TiltSide::Left, one, one,
                                                      nullptr); }, true },
        { "snap notes", [&](Project&, Note* n) {
             return std::make_unique<MultiNoteSnapToSemitoneAction>(NoteList { n }, one, one, one, nullptr); }, true },
        { "snap note", [](Project&, Note* n) {
             return std::make_unique<NoteSnapToSemitoneAction>(n, 60.5f, 0.2f, 61.0f, nullptr); }, true },
        { "nudge", [&](Project&, Note* n) {
             return std::make_unique<MultiNoteMidiNudgeAction>(NoteList { n }, one, one, nullptr); }, true },
        { "property", [](Project&, Note* n) {
             return std::make_unique<NoteFloatPropertyAction>(n, 0.0f, 0.5f, &Note::setPitchOffset, "x"); }, false },
        { "multi property", [&](Project&, Note* n) {
             return std::make_unique<MultiNoteFloatPropertyAction>(NoteList { n }, one, one, &Note::setVarianceScale,
                                                                   "x", nullptr); }, false },
    };

    for (const auto& c : cases)
    {
        // Each direction starts from a new project and runs alone, so undo is tried without a redo
        // before it. A mark left by one direction therefore cannot make the other one pass.
        for (const bool doUndo : { true, false })
        {
            SCOPED_TRACE(std::string(c.label) + (doUndo ? " undo" : " redo"));
            Project project = makeProject();
            // The middle note is used so that a step touching a neighbour on either side is caught
            // by the last check.
            Note& note = project.notes[1];
            auto step = c.make(project, &note);
            step->bindProject(&project);
            // Comes after the step is built and bound, so the marks seen below are the work of
            // undo or redo and not of the setup.
            giveRenderedClip(note);
            if (doUndo)
                step->undo();
            else
                step->redo();
            EXPECT_TRUE(c.repitch ? hasRepitchMark(note) : hasOnlyDirtyMark(note));
            EXPECT_FALSE(project.notes[0].dirty || project.notes[2].dirty);
        }
    }
}

//==============================================================================
TEST(UndoSteps, CurveEditCallsBackWithTheFirstAndLastFrameWritten)
{
    std::vector<float> f0(10, 100.0f);
    // The delta curve is two frames longer than the F0, which lets one edit be in range for one
    // curve and out of range for the other.
    std::vector<float> delta(12, 0.0f);
    std::vector<bool> voiced(10, false);
    // Each edit holds a frame, the old and new F0, the old and new delta, and the old and new
    // voiced flag. The frames are out of order and -1 lies before the start: redo must write 7 and
    // 3 to the three curves, 11 to the delta alone, and nothing for -1.
    std::vector<F0FrameEdit> edits {
        { 7, 100.0f, 200.0f, 0.0f, 1.0f, false, true },
        { -1, 100.0f, 300.0f, 0.0f, 1.0f, false, true },
        { 3, 100.0f, 400.0f, 0.0f, 2.0f, false, true },
        { 11, 100.0f, 500.0f, 0.0f, 3.0f, false, true }, // beyond the F0, inside the delta
    };

    std::vector<std::pair<int, int>> calls;
    F0EditAction step(&f0, &delta, &voiced, edits, [&](int first, int last) { calls.emplace_back(first, last); });

    step.redo();
    // The range is the smallest and largest frame written to the F0, whatever the order of the
    // edits: 7 comes first in the list, but the call is (3, 7). Frame 11 changed only the delta
    // and does not widen it.
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>> { { 3, 7 } })); // last frame inclusive
    EXPECT_EQ(f0[3], 400.0f);
    EXPECT_EQ(f0[7], 200.0f);
    EXPECT_EQ(delta[11], 3.0f);
    EXPECT_TRUE(voiced[3] && voiced[7]);
    // An edit past the end is skipped; the curve is not grown to make room for it.
    EXPECT_EQ(f0.size(), 10u);

    step.undo();
    EXPECT_EQ(calls.back(), std::make_pair(3, 7));
    // Comparing whole curves shows that undo put back the edited frames and left the others alone,
    // including frame 11 of the delta.
    EXPECT_EQ(f0, std::vector<float>(10, 100.0f));
    EXPECT_EQ(delta, std::vector<float>(12, 0.0f));
    EXPECT_EQ(voiced, std::vector<bool>(10, false));
}

TEST(UndoSteps, CurveEditBeyondTheCurveWritesNothingAndStaysQuiet)
{
    std::vector<float> f0(5, 100.0f);
    int calls = 0;
    // Frame 5 is the first index past a curve of five values, so it tests the bounds check at its
    // edge; 9 is well past it. With nothing written there is no range to report, so the callback
    // must stay silent in both directions.
    F0EditAction beyond(&f0, nullptr, nullptr, { { 5, 1.0f, 2.0f }, { 9, 1.0f, 2.0f } }, [&](int, int) { ++calls; });
    beyond.redo();
    beyond.undo();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(f0, std::vector<float>(5, 100.0f));

    // No curve at all: nothing to do, nothing to report.
    F0EditAction noCurve(nullptr, nullptr, nullptr, { { 1, 1.0f, 2.0f } }, [&](int, int) { ++calls; });
    noCurve.redo();
    EXPECT_EQ(calls, 0);
}

TEST(UndoSteps, PitchDragsWriteNotesAndCurve)
{
    Project project = makeProject();
    project.audioData.f0.assign(30, 100.0f);
    // Only frame 2 fits the 30-frame curve. The edit at 40 must be skipped without growing the
    // curve or stopping the note change.
    const std::vector<F0FrameEdit> edits { { 2, 100.0f, 110.0f }, { 40, 100.0f, 120.0f } };

    std::vector<Note*> reported;
    // The single drag takes an absolute old and new pitch, so redo writes 61.5 as given.
    NotePitchDragAction drag(&project.notes[0], &project.audioData.f0, 60.0f, 61.5f, edits,
                             [&](Note* n) { reported.push_back(n); });
    drag.bindProject(&project);
    drag.redo();
    EXPECT_EQ(project.notes[0].midiNote, 61.5f);
    EXPECT_EQ(project.audioData.f0[2], 110.0f);
    EXPECT_EQ(project.audioData.f0.size(), 30u);
    drag.undo();
    EXPECT_EQ(project.notes[0].midiNote, 60.0f);
    EXPECT_EQ(project.audioData.f0[2], 100.0f);
    EXPECT_EQ(reported, (std::vector<Note*> { &project.notes[0], &project.notes[0] }));

    std::vector<NoteList> reportedLists;
    // The multi drag takes the old pitch of each note and one shared delta instead. With -2, 62
    // becomes 60 and 64 becomes 62, so the distance between the notes is kept.
    MultiNotePitchDragAction multi({ &project.notes[1], &project.notes[2] }, &project.audioData.f0, { 62.0f, 64.0f },
                                   -2.0f, edits, [&](const NoteList& n) { reportedLists.push_back(n); });
    multi.bindProject(&project);
    multi.redo();
    EXPECT_EQ(project.notes[1].midiNote, 60.0f);
    EXPECT_EQ(project.notes[2].midiNote, 62.0f);
    EXPECT_EQ(project.audioData.f0[2], 110.0f);
    multi.undo();
    EXPECT_EQ(project.notes[1].midiNote, 62.0f);
    EXPECT_EQ(project.notes[2].midiNote, 64.0f);
    // ASSERT and not EXPECT, since the next line indexes the second report and would read past the
    // end if it were missing.
    ASSERT_EQ(reportedLists.size(), 2u);
    EXPECT_EQ(reportedLists[1], (NoteList { &project.notes[1], &project.notes[2] }));
}

TEST(UndoSteps, PitchToolRebuildsTheCurvesAndReportsAnExclusiveEnd)
{
    Project project = makeProject();
    // The notes end at frame 60, so a curve length of 100 below has to come from these mel frames
    // and not from the notes.
    project.audioData.melSpectrogram.edit().assign(100, std::vector<float>(128, 0.0f));

    // Fields not set here keep their defaults, and the checks after undo rely on the default tilt
    // and smoothing being 0.
    TransformParams before;
    before.midiNote = 62.0f;
    TransformParams after = before;
    after.midiNote = 65.0f;
    after.tiltLeft = 0.5f;
    after.smoothRightFrames = 3;
    after.deltaOffset = 0.25f;

    std::vector<std::pair<int, int>> calls;
    // The notes cover frames 20 to 40 and 40 to 60, so one call spans both: (20, 60). The end is
    // one past the last frame here, while the callback of F0EditAction gets the last frame itself;
    // a callback shared by both would be off by one for one of them.
    PitchToolAction step(&project, { &project.notes[1], &project.notes[2] }, { before, before }, { after, after },
                         [&](int first, int end) { calls.emplace_back(first, end); });
    step.redo();

    const Note& note = project.notes[1];
    EXPECT_EQ(note.midiNote, 65.0f);
    EXPECT_EQ(note.tiltLeft, 0.5f);
    EXPECT_EQ(note.smoothRightFrames, 3);
    EXPECT_EQ(note.deltaOffset, 0.25f);
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>> { { 20, 60 } }));
    // The dirty range kept by the project has to match what the callback was told.
    EXPECT_EQ(project.getF0DirtyRange(), std::make_pair(20, 60));
    // The curves were rebuilt over the mel frame count.
    EXPECT_EQ(project.audioData.f0.size(), 100u);
    EXPECT_EQ(project.audioData.basePitch.size(), 100u);

    step.undo();
    EXPECT_EQ(project.notes[1].midiNote, 62.0f);
    EXPECT_EQ(project.notes[1].tiltLeft, 0.0f);
    EXPECT_EQ(project.notes[2].smoothRightFrames, 0);
    EXPECT_EQ(calls.size(), 2u);

    // Parameters for fewer notes than the step holds leave the others alone.
    project.notes[2].midiNote = 70.0f;
    // One set of parameters for two notes: the first goes to 65, while the second keeps the 70 set
    // by hand just above, a value that neither parameter set contains. The step must also accept a
    // null callback.
    PitchToolAction shortParams(&project, { &project.notes[1], &project.notes[2] }, { before }, { after }, nullptr);
    shortParams.redo();
    EXPECT_EQ(project.notes[1].midiNote, 65.0f);
    EXPECT_EQ(project.notes[2].midiNote, 70.0f);
}

TEST(UndoSteps, PropertyStepsUseTheGivenSetter)
{
    Project project = projectWith({ Note(0, 10, 60.0f), Note(10, 20, 60.0f) });
    // Both notes are in the project before these references are taken, since a later append could
    // leave them dangling.
    Note& note = project.notes[0];
    Note& other = project.notes[1];
    std::vector<Note*> reported;
    // The step calls the setter it is given, so one class can serve different properties. The two
    // values are the old and the new one, in that order.
    NoteFloatPropertyAction offset(&note, 0.0f, 0.3f, &Note::setPitchOffset, "Change Pitch Offset",
                                   [&](Note* n) { reported.push_back(n); });
    offset.bindProject(&project);
    offset.redo();
    EXPECT_EQ(note.pitchOffset, 0.3f);
    offset.undo();
    EXPECT_EQ(note.pitchOffset, 0.0f);
    EXPECT_EQ(reported.size(), 2u);

    int calls = 0;
    // Old and new values run parallel to the note list. The callback takes no argument and runs
    // once per undo or redo, not once per note: two notes and two operations give 2 calls.
    MultiNoteFloatPropertyAction variance({ &note, &other }, { 1.0f, 1.0f }, { 0.0f, 0.0f }, &Note::setVarianceScale,
                                          "Toggle Variance Scale", [&] { ++calls; });
    variance.bindProject(&project);
    variance.redo();
    EXPECT_EQ(note.varianceScale, 0.0f);
    EXPECT_EQ(other.varianceScale, 0.0f);
    variance.undo();
    EXPECT_EQ(other.varianceScale, 1.0f);
    EXPECT_EQ(calls, 2);
}

//==============================================================================
TEST(UndoSteps, TiltResetMovesThePitchByHalfTheTilt)
{
    Project project = projectWith({ Note(0, 10, 60.0f) });
    Note& note = project.notes[0];
    // Both sides are tilted so that a reset of the right one can be seen to leave the left at 0.4.
    note.tiltRight = 1.0f;
    note.tiltLeft = 0.4f;
    int calls = 0;
    // The recorded values are the old tilt, 1.0, and the old pitch, 60. Redo clears the tilt and
    // lowers the pitch by half of it, 60 - 1.0 / 2 = 59.5; undo brings both back.
    TiltResetAction step({ &note }, TiltResetAction::TiltSide::Right, { 1.0f }, { 60.0f }, [&] { ++calls; });
    step.bindProject(&project);

    step.redo();
    EXPECT_EQ(note.tiltRight, 0.0f);
    EXPECT_EQ(note.tiltLeft, 0.4f);
    EXPECT_EQ(note.midiNote, 59.5f);

    step.undo();
    EXPECT_EQ(note.tiltRight, 1.0f);
    EXPECT_EQ(note.midiNote, 60.0f);
    EXPECT_EQ(calls, 2);
}

TEST(UndoSteps, SnapStepsClearAndRestoreTheOffsets)
{
    Project project = projectWith({ Note(0, 10, 60.3f), Note(10, 20, 61.8f) });
    Note& a = project.notes[0];
    Note& b = project.notes[1];
    a.pitchOffset = 0.2f;
    b.pitchOffset = -0.4f;
    // The vectors run parallel to the notes: old pitches, old offsets, target pitches. The target
    // is used as given: 61.8 goes to 61, where rounding that pitch by itself would give 62.
    MultiNoteSnapToSemitoneAction multi({ &a, &b }, { 60.3f, 61.8f }, { 0.2f, -0.4f }, { 60.0f, 61.0f }, nullptr);
    multi.bindProject(&project);
    multi.redo();
    EXPECT_EQ(a.midiNote, 60.0f);
    EXPECT_EQ(b.midiNote, 61.0f);
    EXPECT_EQ(a.pitchOffset, 0.0f);
    EXPECT_EQ(b.pitchOffset, 0.0f);
    multi.undo();
    EXPECT_EQ(a.pitchOffset, 0.2f);
    EXPECT_EQ(b.pitchOffset, -0.4f);
    EXPECT_EQ(b.midiNote, 61.8f);

    Note* reported = nullptr;
    // Starts from what the undo above restored, a pitch of 60.3 with an offset of 0.2, so the same
    // values are recorded here.
    NoteSnapToSemitoneAction single(&a, 60.3f, 0.2f, 60.0f, [&](Note* n) { reported = n; });
    single.bindProject(&project);
    single.redo();
    EXPECT_EQ(a.pitchOffset, 0.0f);
    EXPECT_EQ(a.midiNote, 60.0f);
    single.undo();
    EXPECT_EQ(a.pitchOffset, 0.2f);
    EXPECT_EQ(a.midiNote, 60.3f);
    EXPECT_EQ(reported, &a);
}

// Value vectors shorter than the note list: nothing is read past their ends (the sanitizer build
// would stop here), and a note without a complete record is left alone in both directions.
TEST(UndoSteps, ShortValueVectorsLeaveTheUnrecordedNotesAlone)
{
    Project project = projectWith({ Note(0, 10, 60.0f), Note(10, 20, 64.0f) });
    Note& a = project.notes[0];
    Note& b = project.notes[1];
    // A non-zero tilt and offset make a reset of the second note visible.
    b.tiltLeft = 2.0f;
    b.pitchOffset = 0.5f;
    giveRenderedClip(b);

    // There is one tilt for two notes, though both pitches are given. The record of the second
    // note is incomplete, so even its pitch must stay as it is.
    TiltResetAction tilt({ &a, &b }, TiltResetAction::TiltSide::Left, { 0.0f }, { 60.0f, 64.0f }, nullptr);
    tilt.bindProject(&project);
    tilt.redo();
    tilt.undo();
    EXPECT_EQ(b.tiltLeft, 2.0f);
    EXPECT_EQ(b.midiNote, 64.0f);

    for (int shortOne = 0; shortOne < 3; ++shortOne)
    {
        SCOPED_TRACE(shortOne);
        std::vector<std::vector<float>> values { { 60.0f, 64.0f }, { 0.0f, 0.5f }, { 61.0f, 65.0f } };
        // Each pass shortens one vector: old pitches, then old offsets, then targets. The first
        // note has a full record in each pass and goes from 60 to 61 and back. The second lacks
        // one value each time, so nothing of it may change, not even the parts that are recorded.
        values[static_cast<size_t>(shortOne)].pop_back();
        MultiNoteSnapToSemitoneAction snap({ &a, &b }, values[0], values[1], values[2], nullptr);
        snap.bindProject(&project);
        snap.redo();
        EXPECT_EQ(a.midiNote, 61.0f);
        EXPECT_EQ(b.midiNote, 64.0f);
        EXPECT_EQ(b.pitchOffset, 0.5f);
        snap.undo();
        EXPECT_EQ(a.midiNote, 60.0f);
        EXPECT_EQ(b.pitchOffset, 0.5f);
    }
    // A skipped note must not be flagged for resynthesis either, by the tilt reset or by the three
    // snaps.
    EXPECT_FALSE(b.dirty);
}

//==============================================================================
TEST(UndoSteps, SplitUndoAndRedoKeepTheNotesOrder)
{
    Project project = makeProject();
    // Sets up the state after a split at frame 30: the left part takes the place of the old note
    // and the right part goes to the end. The whole note is copied first, since undo needs it.
    Note original = project.notes[1];
    Note left = original;
    left.endFrame = left.srcEndFrame = 30;
    Note right(30, 40, 62.0f);
    project.notes[1] = left;
    project.addNote(right);

    int calls = 0;
    NoteSplitAction step(&project, original, left, right, [&] { ++calls; });

    step.undo();
    ASSERT_EQ(project.notes.size(), 3u);
    EXPECT_EQ(project.notes[1].startFrame, 20);
    EXPECT_EQ(project.notes[1].endFrame, 40);

    // Redo puts the right part back at the end, at index 3, although it starts at 30 and the note
    // before it starts at 40. The list is not sorted by start frame.
    step.redo();
    ASSERT_EQ(project.notes.size(), 4u);
    EXPECT_EQ(project.notes[1].endFrame, 30);
    EXPECT_EQ(project.notes[3].startFrame, 30);
    EXPECT_EQ(project.notes[3].endFrame, 40);
    EXPECT_EQ(project.notes[2].startFrame, 40);
    EXPECT_EQ(calls, 2);

    // Without a project the step does nothing.
    NoteSplitAction detached(nullptr, original, left, right, [&] { ++calls; });
    detached.undo();
    detached.redo();
    EXPECT_EQ(calls, 2);
}

// Two notes share a start frame (and the split's right part starts where another note does):
// undo must restore the note that was split and remove the part the split made.
TEST(UndoSteps, SplitFindsItsNotesWhenStartFramesRepeat)
{
    Project project;
    // The returned reference is used at once, before the next append can move the note.
    project.addNote(Note(10, 50, 60.0f)).rest = true;
    project.addNote(Note(30, 35, 67.0f));
    // This reference stays usable through the edits below because nothing is appended until both
    // copies have been made.
    Note& splitNote = project.addNote(Note(10, 50, 64.0f));

    const Note original = splitNote;
    splitNote.endFrame = splitNote.srcEndFrame = 30;
    const Note left = splitNote;
    const Note right(30, 50, 64.0f); // as the piano roll makes it: a new note, no id yet
    // A plain push_back, not addNote, keeps the right part as it was made, so the step has to find
    // it without an id.
    project.notes.push_back(right);

    // A search by start frame alone would go wrong twice on undo: frame 10 finds the rest at index
    // 0, and frame 30 finds the short note at index 1. The notes meant are at 2 and 3.
    NoteSplitAction step(&project, original, left, right);
    step.undo();

    ASSERT_EQ(project.notes.size(), 3u);
    EXPECT_TRUE(project.notes[0].rest);
    EXPECT_EQ(project.notes[0].endFrame, 50);
    EXPECT_EQ(project.notes[1].startFrame, 30);
    EXPECT_EQ(project.notes[1].midiNote, 67.0f);
    EXPECT_EQ(project.notes[2].midiNote, 64.0f);
    EXPECT_EQ(project.notes[2].endFrame, 50);

    step.redo();
    ASSERT_EQ(project.notes.size(), 4u);
    EXPECT_EQ(project.notes[0].endFrame, 50);
    EXPECT_EQ(project.notes[2].endFrame, 30);
    EXPECT_EQ(project.notes[3].startFrame, 30);
    EXPECT_EQ(project.notes[3].endFrame, 50);
}

// Steps made before and after a split whose append moves every note: each undo and redo still
// changes the step's own note, and callbacks see the notes where they are now.
TEST(UndoSteps, StepsFollowTheirNotesAcrossASplit)
{
    Project project = makeProject();
    PitchUndoManager manager;
    // Set before anything is added, because steps are bound when they are added and a change of
    // project empties the history.
    manager.setProject(&project);
    const auto editEdits = std::vector<F0FrameEdit> {};

    std::vector<Note*> reported;
    auto report = [&](Note* n) { reported.push_back(n); };

    // 1. Drag the first note.
    project.notes[0].midiNote = 61.0f;
    manager.addAction(std::make_unique<NotePitchDragAction>(&project.notes[0], nullptr, 60.0f, 61.0f, editEdits,
                                                            report));
    // 2. Drag the second and third together.
    project.notes[1].midiNote = 63.0f;
    project.notes[2].midiNote = 65.0f;
    manager.addAction(std::make_unique<MultiNotePitchDragAction>(
        NoteList { &project.notes[1], &project.notes[2] }, nullptr, std::vector<float> { 62.0f, 64.0f }, 1.0f,
        editEdits, nullptr));

    // 3. Split the second note at frame 30; the append moves all notes.
    const Note original = project.notes[1];
    // The copy just taken carries 63, the pitch after step 2. Undoing the split restores that
    // pitch, and undoing step 2 then takes it down to 62.
    project.notes[1].endFrame = project.notes[1].srcEndFrame = 30;
    const Note left = project.notes[1];
    const Note right(30, 40, 63.0f);
    const Note* before = project.notes.data();
    project.addNote(right);
    // If the vector stayed where it was, old pointers would still work and the test would prove
    // nothing, so it stops here.
    ASSERT_NE(project.notes.data(), before);
    manager.addAction(std::make_unique<NoteSplitAction>(&project, original, left, right));

    // 4. Drag the new right part, 5. nudge the third note.
    project.notes[3].midiNote = 66.0f;
    // This note is removed when the split is undone and made anew when it is redone, so the step
    // cannot rely on its address.
    manager.addAction(std::make_unique<NotePitchDragAction>(&project.notes[3], nullptr, 63.0f, 66.0f, editEdits,
                                                            report));
    project.notes[2].midiNote = 67.0f;
    manager.addAction(std::make_unique<MultiNoteMidiNudgeAction>(NoteList { &project.notes[2] },
                                                                 std::vector<float> { 65.0f },
                                                                 std::vector<float> { 67.0f }, nullptr));

    // Newest first: the third note goes from 67 to 65, the right part from 66 to 63, the split is
    // joined again, the middle pair drops to 62 and 64, and the first note returns to 60.
    while (manager.canUndo())
        manager.undo();

    ASSERT_EQ(project.notes.size(), 3u);
    EXPECT_EQ(project.notes[0].midiNote, 60.0f);
    EXPECT_EQ(project.notes[1].midiNote, 62.0f);
    EXPECT_EQ(project.notes[1].endFrame, 40);
    EXPECT_EQ(project.notes[2].midiNote, 64.0f);
    // Step 1 is the last to be undone. Its pointer was taken before the move, so a match with the
    // current address shows that the step looked its note up again.
    EXPECT_EQ(reported.back(), &project.notes[0]);

    while (manager.canRedo())
        manager.redo();

    ASSERT_EQ(project.notes.size(), 4u);
    EXPECT_EQ(project.notes[0].midiNote, 61.0f);
    EXPECT_EQ(project.notes[1].midiNote, 63.0f);
    EXPECT_EQ(project.notes[1].endFrame, 30);
    EXPECT_EQ(project.notes[2].midiNote, 67.0f);
    EXPECT_EQ(project.notes[3].midiNote, 66.0f);
    // Step 5 has no callback, so the last report comes from step 4. It must name the right part
    // that the redo of the split has just put back.
    EXPECT_EQ(reported.back(), &project.notes[3]);
}

// A step whose note was removed meanwhile skips it instead of writing through a stale pointer.
TEST(UndoSteps, ABoundStepSkipsANoteThatIsGone)
{
    Project project = makeProject();
    project.audioData.f0.assign(10, 100.0f);
    int calls = 0;
    NotePitchDragAction step(&project.notes[2], &project.audioData.f0, 64.0f, 65.0f, { { 1, 100.0f, 150.0f } },
                             [&](Note*) { ++calls; });
    step.bindProject(&project);

    // Erasing the last element leaves the other two notes in place, so the old pointer now refers
    // to a spot past the end.
    project.notes.erase(project.notes.begin() + 2);
    step.redo();
    EXPECT_EQ(project.notes[0].midiNote, 60.0f);
    EXPECT_EQ(project.notes[1].midiNote, 62.0f);
    EXPECT_EQ(project.audioData.f0[1], 150.0f); // the curve part still applies
    // There is no note to report, so the callback stays silent even though the curve changed.
    EXPECT_EQ(calls, 0);
}

// A history without a project cannot follow notes: a split appends and moves every note, and a
// step that kept its pointer would write into freed memory on undo. Adding such a step is a
// programming error (a debug assertion, logged here); the step is refused.
TEST(UndoSteps, AHistoryWithoutAProjectKeepsNoStepThatNeedsNotes)
{
    Project project = makeProject();
    PitchUndoManager manager;

    project.notes[0].midiNote = 61.0f;
    manager.addAction(std::make_unique<NotePitchDragAction>(&project.notes[0], nullptr, 60.0f, 61.0f,
                                                            std::vector<F0FrameEdit> {}, nullptr));

    const Note original = project.notes[1];
    project.notes[1].endFrame = project.notes[1].srcEndFrame = 30;
    const Note left = project.notes[1];
    const Note* before = project.notes.data();
    project.addNote(Note(30, 40, 62.0f));
    ASSERT_NE(project.notes.data(), before);
    // Having a project of its own does not help this step: the manager refuses it too.
    manager.addAction(std::make_unique<NoteSplitAction>(&project, original, left, Note(30, 40, 62.0f)));

    // With both steps refused there is nothing to undo, and the edits made by hand stand: four
    // notes, the first at 61.
    while (manager.canUndo())
        manager.undo();

    EXPECT_EQ(project.notes.size(), 4u);
    EXPECT_EQ(project.notes[0].midiNote, 61.0f);
}

/*
 * Draws freehand pitch strokes on a small synthetic project and checks what they leave in the f0
 * curve, the delta curve and the notes. A stroke goes through one draw object: pitch points write
 * straight into the project, then either commit hands back an action for the undo history or
 * cancel puts the old values back. Consecutive points are joined by straight lines, so the order
 * in which they arrive matters. The history works through a pointer to the project, so the project
 * has to stay in place while the history is in use.
 */
#include "curves/PitchCurveProcessor.h"
#include "model/PitchUndoManager.h"
#include "model/Project.h"
#include "pianoroll/FreehandPitchDraw.h"
#include "pianoroll/NoteSplitter.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
// 200 frames of a steady 220 Hz voice with two notes, curves derived as after analysis.
Project makeProject()
{
    Project project;
    const int frames = 200;
    project.audioData.melSpectrogram.edit().assign(frames, std::vector<float>(128, -5.0f));
    // 220 Hz is MIDI 57, the pitch both notes are given, so undrawn frames sit at 5700 cents.
    project.audioData.f0.assign(frames, 220.0f);
    project.audioData.voicedMask.assign(frames, true);
    project.addNote(Note(10, 60, 57.0f));
    project.addNote(Note(100, 150, 57.0f));
    PitchCurveProcessor::rebuildCurvesFromSource(project, project.audioData.f0);
    return project;
}

// Cents counted from MIDI 0, the unit the pitch points use: 440 Hz gives 6900, and 220 Hz, an
// octave lower, gives 5700.
float centsOf(float hz) { return 100.0f * (69.0f + 12.0f * std::log2(hz / 440.0f)); }
} // namespace

TEST(FreehandPitchDraw, PointerMapsToFramesAndCents)
{
    // At 100 px per second x 100 is one second, which is 44100 / 512 = 86.13 frames and comes down
    // to 86.
    EXPECT_EQ(FreehandPitchDraw::frameAtX(100.0f, 100.0f), 86);
    // The middle of row 29 from the top is MIDI 89 - 29 = 60, or 6000 cents.
    EXPECT_EQ(FreehandPitchDraw::centsAtY(29.0f * 45.0f + 22.5f, 45.0f, 0.0f), 6000);
    // The last argument is in semitones and is taken off the result: 6000 - 2 * 100 = 5800.
    EXPECT_EQ(FreehandPitchDraw::centsAtY(29.0f * 45.0f + 22.5f, 45.0f, 2.0f), 5800);
}

TEST(FreehandPitchDraw, LinesFillFramesBothWaysAndUndoRestoresFirstValues)
{
    auto project = makeProject();
    const auto before = project.audioData;
    PitchUndoManager history;
    history.setProject(&project);

    FreehandPitchDraw draw;
    draw.applyPitchPoint(project, 20, 6000);
    draw.applyPitchPoint(project, 24, 6400);
    // Going back from 24 to 22 draws a second line over the first: frame 23 turns from 6300 to
    // 6200 and frame 22 from 6200 to 6000, while 21 keeps its 6100.
    draw.applyPitchPoint(project, 22, 6000);
    const int expected[] = { 6000, 6100, 6000, 6200, 6400 };
    for (int i = 0; i < 5; ++i)
        EXPECT_NEAR(centsOf(project.audioData.f0[(size_t) (20 + i)]), (float) expected[i], 0.05f) << i;
    EXPECT_NEAR(project.audioData.f0[20], 261.6256f, 0.01f);

    history.addAction(draw.commit(project));
    // The dirty range is half open: the last drawn frame is 24, so the end is 25.
    EXPECT_EQ(project.f0DirtyStart, 20);
    EXPECT_EQ(project.f0DirtyEnd, 25);
    history.undo();
    // Frame 22 was written twice. Exact equality asks for its value from before the stroke, not
    // the one the first line left.
    EXPECT_EQ(project.audioData.f0, before.f0);
    EXPECT_EQ(project.audioData.deltaPitch, before.deltaPitch);
    EXPECT_EQ(project.notes[0].drawnStrokeCount, 0);
    EXPECT_TRUE(project.notes[0].isNeutralForOriginalWaveform());
}

TEST(FreehandPitchDraw, OnlyFramesUnderNotesAreDrawn)
{
    auto project = makeProject();
    const auto before = project.audioData.f0;
    FreehandPitchDraw draw;
    draw.applyPitchPoint(project, 80, 6000); // between the notes: ignored
    EXPECT_FALSE(draw.hasEdits());
    draw.applyPitchPoint(project, 50, 6000);
    draw.applyPitchPoint(project, 110, 6000); // the line crosses the gap and draws only note frames
    for (int f = 50; f <= 110; ++f)
    {
        // Note ends are exclusive: the first note covers 10 to 59, so frame 60 already belongs to
        // the gap.
        const bool underNote = f < 60 || f >= 100;
        if (underNote)
            EXPECT_NEAR(centsOf(project.audioData.f0[(size_t) f]), 6000.0f, 0.05f) << f;
        else
            EXPECT_EQ(project.audioData.f0[(size_t) f], before[(size_t) f]) << f;
    }
    // Nothing was committed, so the old values have to come from the draw object itself.
    draw.cancel(project);
    EXPECT_EQ(project.audioData.f0, before);
}

// A later rebuild of the curves from the notes (any note edit) used to wipe the drawing.
TEST(FreehandPitchDraw, DrawingSurvivesARebuildAndUndoOfBoth)
{
    auto project = makeProject();
    const auto before = project.audioData.f0;
    PitchUndoManager history;
    history.setProject(&project);

    FreehandPitchDraw draw;
    for (int f = 20; f <= 40; ++f)
        draw.applyPitchPoint(project, f, 6000 + 10 * (f - 20));
    history.addAction(draw.commit(project));
    const auto drawn = project.audioData.f0;
    EXPECT_FALSE(project.notes[0].isNeutralForOriginalWaveform());

    // Nudge the other note and rebuild, as the roll does after any note edit.
    project.notes[1].midiNote = 58.0f;
    PitchCurveProcessor::rebuildBaseFromNotes(project);
    for (int f = 20; f <= 40; ++f)
        EXPECT_NEAR(project.audioData.f0[(size_t) f], drawn[(size_t) f], 0.01f) << f;

    // The nudge was made outside the history, so it is taken back by hand; the comparison of the
    // whole take further down needs the second note at its old pitch.
    project.notes[1].midiNote = 57.0f;
    PitchCurveProcessor::rebuildBaseFromNotes(project);
    for (int f = 20; f <= 40; ++f)
        EXPECT_NEAR(project.audioData.f0[(size_t) f], drawn[(size_t) f], 0.01f) << f;

    history.undo();
    // Rebuilding after the undo shows that the stroke is gone from the note's own data too, not
    // just from the f0 array.
    PitchCurveProcessor::rebuildBaseFromNotes(project);
    for (int f = 0; f < 200; ++f)
        EXPECT_NEAR(project.audioData.f0[(size_t) f], before[(size_t) f], 0.01f) << f;
    EXPECT_TRUE(project.notes[0].isNeutralForOriginalWaveform());
}

// The stroke's frame-to-note table is built at its start; a note split meanwhile (a redo, say)
// must not send the right part's frames into the shortened left part's curve, past its end.
TEST(FreehandPitchDraw, ANoteSplitDuringAStrokeGetsTheDrawingOnTheRightPartsOwnCurve)
{
    auto project = makeProject();
    project.assignMissingNoteIds();
    FreehandPitchDraw draw;
    draw.applyPitchPoint(project, 105, 6000);

    NoteSplitter splitter;
    splitter.project = &project;
    ASSERT_TRUE(splitter.splitNoteAtFrame(&project.notes[1], 125));
    // The split shortens the note in place and appends the right part, so index 1 is the left
    // half. Ids are kept because they still find the halves if the vector moves.
    const auto leftId = project.notes[1].id;
    const auto rightId = project.notes.back().id;
    const auto rightBefore = project.findNoteById(rightId)->originalDeltaPitch;
    ASSERT_EQ(rightBefore.size(), 25u);

    // The line climbs 350 cents over 35 frames and crosses the split at 125. Frame 140 is entry 15
    // of the right curve; counted from the old note's start it would be entry 40, past the left
    // curve's 25 entries.
    draw.applyPitchPoint(project, 140, 6350);
    const auto& left = *project.findNoteById(leftId);
    const auto& right = *project.findNoteById(rightId);
    const auto& delta = project.audioData.deltaPitch;
    ASSERT_EQ(left.originalDeltaPitch.size(), 25u);
    ASSERT_EQ(right.originalDeltaPitch.size(), 25u);
    for (int f = 105; f < 125; ++f)
        EXPECT_EQ(left.originalDeltaPitch[(size_t) (f - 100)], delta[(size_t) f]) << f;
    for (int f = 125; f <= 140; ++f)
        EXPECT_EQ(right.originalDeltaPitch[(size_t) (f - 125)], delta[(size_t) f]) << f;
    // Frames beyond the pointer keep what the split gave them.
    for (int f = 141; f < 150; ++f)
        EXPECT_EQ(right.originalDeltaPitch[(size_t) (f - 125)], rightBefore[(size_t) (f - 125)]) << f;
}

// Note splitting and Split mode: the frame limits, the division of clips and curves, undo and
// redo, a split that must not change what is heard, and the guide held across a split.
#include "model/PitchUndoManager.h"
#include "model/Project.h"
#include "pianoroll/CoordinateMapper.h"
#include "pianoroll/NoteSplitter.h"
#include "pianoroll/PianoRollComponent.h"
#include "pianoroll/SplitHandler.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
// Frame f begins at sample f * kHop, so the take has 300 * 512 = 153600 samples.
constexpr int kFrames = 300;
constexpr int kHop = 512;

// A take with one note at frames 100 to 200 over a 220 Hz recording, curves as after analysis.
Project makeTake()
{
    Project p;
    auto& a = p.audioData;
    a.originalWaveform.setSize(1, kFrames * kHop);
    for (int i = 0; i < kFrames * kHop; ++i)
        a.originalWaveform.setSample(0, i, 0.1f * std::sin(0.0313f * (float) i));
    a.waveform = a.originalWaveform;
    a.melSpectrogram.edit().resize(kFrames);
    // A mel row is filled with its own frame number, so a row found in a clip tells which frame it
    // was cut from.
    for (int f = 0; f < kFrames; ++f)
        a.melSpectrogram.edit()[(size_t) f].assign(128, (float) f);
    a.f0.assign(kFrames, 220.0f);
    a.basePitch.assign(kFrames, 57.0f);
    // The ramp marks frames in the same way: 1.5 belongs to frame 150. f0 stays flat at 220 Hz and
    // does not follow it.
    a.deltaPitch.resize(kFrames);
    for (int f = 0; f < kFrames; ++f)
        a.deltaPitch[(size_t) f] = 0.01f * (float) f;
    a.voicedMask.assign(kFrames, true);
    Note note(100, 200, 57.0f);
    note.lyric = "la";
    p.addNote(note);
    return p;
}

// Wires a splitter to an undo history and a mapper for one project. The splitter holds pointers to
// its sibling members and to the project, so this object must not be copied or moved and the
// project must outlive it.
struct Splitter
{
    explicit Splitter(Project& p)
    {
        history.setProject(&p);
        splitter.project = &p;
        splitter.undoManager = &history;
        splitter.mapper = &mapper;
    }

    PitchUndoManager history;
    CoordinateMapper mapper;
    NoteSplitter splitter;
};
} // namespace

TEST(NoteSplitter, BothPartsKeepMoreThanFiveFrames)
{
    struct Case { int frame; bool splits; };
    // The note starts at 100 and ends at 200: a cut at 105 leaves 5 frames on the left and 195
    // leaves 5 on the right, both refused, while 106 and 194 leave 6.
    for (const auto& c : { Case { 105, false }, Case { 106, true }, Case { 194, true }, Case { 195, false } })
    {
        // A successful split changes the notes, so the cases do not share a take.
        auto p = makeTake();
        Splitter s(p);
        EXPECT_EQ(s.splitter.splitNoteAtFrame(&p.notes[0], c.frame), c.splits) << c.frame;
        EXPECT_EQ(p.notes.size(), c.splits ? 2u : 1u) << c.frame;
    }
    auto p = makeTake();
    // Two parts of at least 6 frames need 12, and the best cut of 11 gives 5 and 6.
    p.notes[0] = Note(100, 111, 57.0f); // 11 frames: no split leaves both parts long enough
    Splitter s(p);
    for (int frame = 100; frame <= 111; ++frame)
        EXPECT_FALSE(s.splitter.splitNoteAtFrame(&p.notes[0], frame));
}

TEST(NoteSplitter, DividesClipsMelAndCurveAndUndoRedoRestore)
{
    auto p = makeTake();
    Splitter s(p);
    int changes = 0;
    s.splitter.onNotesChanged = [&changes] { ++changes; };
    // A copy, so the clips are compared with the samples as they were before the split.
    const auto recorded = p.audioData.originalWaveform;

    ASSERT_TRUE(s.splitter.splitNoteAtFrame(&p.notes[0], 150));
    ASSERT_EQ(p.notes.size(), 2u);
    // Taken after the split, because appending the right part may move the vector. Undo and redo
    // change the vector again, so from there on the notes are read by index.
    const Note& left = p.notes[0];
    const Note& right = p.notes[1];
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(left.startFrame, 100);
    EXPECT_EQ(left.endFrame, 150);
    EXPECT_EQ(left.srcEndFrame, 150);
    EXPECT_EQ(right.startFrame, 150);
    EXPECT_EQ(right.srcStartFrame, 150);
    EXPECT_EQ(right.endFrame, 200);
    EXPECT_EQ(right.midiNote, 57.0f);
    EXPECT_EQ(right.lyric, "la");

    ASSERT_EQ(left.clipWaveform.size(), 50u * kHop);
    ASSERT_EQ(right.clipWaveform.size(), 50u * kHop);
    // The right clip begins at the sample where frame 150 begins, 150 * 512 = 76800.
    EXPECT_EQ(right.clipWaveform[0], recorded.getSample(0, 150 * kHop));
    EXPECT_EQ(right.srcClipWaveform[7], recorded.getSample(0, 150 * kHop + 7));
    ASSERT_EQ(left.clipMel.size(), 50u);
    ASSERT_EQ(right.clipMel.size(), 50u);
    EXPECT_EQ(right.clipMel[0][0], 150.0f);
    ASSERT_EQ(left.originalDeltaPitch.size(), 50u);
    ASSERT_EQ(right.originalDeltaPitch.size(), 50u);
    // The last left entry is frame 149 and the first right entry frame 150, so no frame is lost or
    // doubled at the cut.
    EXPECT_FLOAT_EQ(left.originalDeltaPitch[49], 1.49f);
    EXPECT_FLOAT_EQ(right.originalDeltaPitch[0], 1.50f);

    EXPECT_TRUE(s.history.canUndo());
    s.history.undo();
    ASSERT_EQ(p.notes.size(), 1u);
    EXPECT_EQ(p.notes[0].endFrame, 200);
    // The note had no clip of its own before the split, and undo has to bring back that state too,
    // not just the old end frame.
    EXPECT_TRUE(p.notes[0].clipWaveform.empty());

    s.history.redo();
    ASSERT_EQ(p.notes.size(), 2u);
    EXPECT_EQ(p.notes[0].endFrame, 150);
    EXPECT_EQ(p.notes[1].startFrame, 150);
    EXPECT_EQ(p.notes[1].clipWaveform.size(), 50u * kHop);
}

// A split changes what the user sees, never what is heard: the right part carries on the note's
// recorded pitch, volume, shaping and vibrato, and each part keeps its share of the rendered clip.
TEST(NoteSplitter, SplittingARenderedNoteKeepsItsSoundAndSettings)
{
    auto p = makeTake();
    p.notes.push_back(Note(210, 260, 60.0f)); // unedited neighbour
    p.assignMissingNoteIds();
    // This reference is taken after the neighbour is added, since growing the vector could leave
    // it dangling.
    Note& note = p.notes[0];
    note.originalMidiNote = 55.0f;
    note.volumeDb = -4.5f;
    note.varianceScale = 0.5f;
    note.deltaScale = 1.3f;
    note.deltaOffset = 0.2f;
    note.tiltLeft = 0.4f;
    note.tiltRight = -0.6f;
    note.smoothRightFrames = 7;
    note.vibratoEnabled = true;
    note.vibratoRateHz = 5.5f;
    note.vibratoDepthSemitones = 0.8f;
    note.vibratoPhaseRadians = 1.0f;
    // A rendered clip with 256 samples of preroll and postroll, unlike the recording everywhere.
    note.synthPreroll = 256;
    auto& clip = note.synthWaveform.edit();
    // The note's 100 frames plus the two margins: 256 + 51200 + 256 = 51712 samples.
    clip.resize(256 + 100 * kHop + 256);
    for (size_t i = 0; i < clip.size(); ++i)
        clip[i] = 0.3f * std::sin(0.011f * (float) i) * std::cos(0.0007f * (float) i);

    p.composeGlobalWaveform();
    // A copy again: the waveform is composed anew after the split and would otherwise be compared
    // with itself.
    const auto heardBefore = p.audioData.waveform;
    const auto f0Before = p.getAdjustedF0();

    Splitter s(p);
    ASSERT_TRUE(s.splitter.splitNoteAtFrame(&p.notes[0], 137));
    const Note& left = p.notes[0];
    // The right part is appended after the neighbour, so it is note 2 and not note 1.
    const Note& right = p.notes[2];
    EXPECT_EQ(right.originalMidiNote, 55.0f);
    EXPECT_EQ(right.volumeDb, -4.5f);
    EXPECT_EQ(right.varianceScale, 0.5f);
    EXPECT_EQ(right.deltaScale, 1.3f);
    EXPECT_EQ(right.deltaOffset, 0.2f);
    EXPECT_EQ(right.tiltRight, -0.6f);
    EXPECT_EQ(right.smoothRightFrames, 7);
    // A tilt belongs to one end of the note. The left part keeps the left tilt and the right part
    // the right one, and the two ends that meet at the cut get none, so no new slope appears
    // there.
    EXPECT_EQ(right.tiltLeft, 0.0f);
    EXPECT_EQ(left.tiltLeft, 0.4f);
    EXPECT_EQ(left.tiltRight, 0.0f);
    EXPECT_TRUE(right.vibratoEnabled);
    EXPECT_EQ(left.synthPreroll, 256);
    // The parts have 37 and 63 frames, and both carry full margins. Together they hold 512 samples
    // more than the whole clip, the extra margins on the two sides of the cut.
    EXPECT_EQ(left.synthWaveform.size(), 256u + 37u * kHop + 256u);
    EXPECT_EQ(right.synthPreroll, 256);
    EXPECT_EQ(right.synthWaveform.size(), 256u + 63u * kHop + 256u);

    // The vibrato runs on in phase across the split.
    const auto f0After = p.getAdjustedF0();
    ASSERT_EQ(f0After.size(), f0Before.size());
    // The cut comes 37 frames, about 0.43 s, into the note, which is 2.36 turns of a 5.5 Hz
    // vibrato. A right part starting again at the old phase would be off by about a third of a
    // turn, far outside this tolerance of 0.1 percent.
    for (size_t i = 0; i < f0Before.size(); ++i)
        ASSERT_NEAR(f0After[i], f0Before[i], 1e-3f * f0Before[i]) << "frame " << i;

    p.composeGlobalWaveform();
    const auto& heardAfter = p.audioData.waveform;
    ASSERT_EQ(heardAfter.getNumSamples(), heardBefore.getNumSamples());
    for (int i = 0; i < heardBefore.getNumSamples(); ++i)
        ASSERT_NEAR(heardAfter.getSample(0, i), heardBefore.getSample(0, i), 1e-6f) << "sample " << i;
}

TEST(NoteSplitter, AnUnmarkedHalfOfAnUneditedNoteStaysNeutral)
{
    auto p = makeTake();
    // The pitch lies 0.3 semitones off the take's base pitch of 57. Splitting alone must still not
    // make either half count as edited.
    p.notes[0] = Note(100, 200, 57.3f);
    Splitter s(p);
    ASSERT_TRUE(s.splitter.splitNoteAtFrame(&p.notes[0], 150));
    EXPECT_TRUE(p.notes[0].isNeutralForOriginalWaveform());
    EXPECT_TRUE(p.notes[1].isNeutralForOriginalWaveform());
}

TEST(NoteSplitter, WithoutUndoManagerTheSplitIsNotRecorded)
{
    auto p = makeTake();
    NoteSplitter splitter;
    // A missing project or mapper makes the call return false, while a missing undo manager does
    // not stop the split.
    EXPECT_FALSE(splitter.splitNoteAtFrame(&p.notes[0], 150)); // no project
    splitter.project = &p;
    EXPECT_FALSE(splitter.splitNoteAtX(&p.notes[0], 150.0f)); // no mapper
    EXPECT_TRUE(splitter.splitNoteAtFrame(&p.notes[0], 150));
    // Two notes after three calls: the refused calls added nothing.
    EXPECT_EQ(p.notes.size(), 2u);
}

TEST(SplitHandler, GuideFollowsTheNoteByIdAndClicksSplitUnderThePointer)
{
    // Declared first so that it is destroyed last, after the roll that needs the GUI runtime.
    juce::ScopedJuceInitialiser_GUI gui;
    auto p = makeTake();
    p.notes.push_back(Note(20, 60, 64.0f));
    p.assignMissingNoteIds();
    PianoRollComponent roll;
    roll.setBounds(0, 0, 800, 600);
    roll.setProject(&p);
    Splitter s(p);
    // Copies the roll's mapping into the member the splitter already points to, so handler and
    // splitter turn x into the same frame. Later changes to the roll's mapping would not reach
    // this copy.
    s.mapper = roll.getCoordinateMapper();
    SplitHandler handler(roll.getInteractionContext(), s.splitter);
    const auto event = juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), {}, {}, 0.0f, 0.0f, 0.0f,
                                        0.0f, 0.0f, &roll, &roll, juce::Time(), {}, juce::Time(), 1, false);

    const auto box = s.mapper.getNoteBounds(p.notes[1]);
    // 20 frames into a note that starts at 20, so the cut falls on frame 40. The extra pixel keeps
    // rounding from landing on 39.
    const float x = box.getX() + 20.0f * s.mapper.pixelsPerSecond * CoordinateMapper::secondsPerFrame + 1.0f;
    handler.mouseMove(event, x, box.getCentreY());
    // Kept from before the split, because a pointer to the note may dangle once the vector grows.
    const uint64_t guideId = p.notes[1].id;
    ASSERT_EQ(handler.getGuideNote(), &p.notes[1]);
    EXPECT_EQ(handler.guideX, x);

    // The split appends a note, which may move the vector; the guide finds its note again.
    ASSERT_TRUE(handler.mouseDown(event, x, box.getCentreY()));
    ASSERT_EQ(p.notes.size(), 3u);
    EXPECT_EQ(p.notes[1].startFrame, 20);
    EXPECT_EQ(p.notes[1].endFrame, 40);
    ASSERT_NE(handler.getGuideNote(), nullptr);
    EXPECT_EQ(handler.getGuideNote()->id, guideId);

    // A click near the note's end is refused but still taken; a click off every note is not.
    const auto rightBox = s.mapper.getNoteBounds(p.notes[2]);
    // One pixel before the end leaves too few frames on the right. The press still returns true,
    // so a caller can tell a refused split from a click on empty space.
    EXPECT_TRUE(handler.mouseDown(event, rightBox.getRight() - 1.0f, rightBox.getCentreY()));
    EXPECT_EQ(p.notes.size(), 3u);
    EXPECT_FALSE(handler.mouseDown(event, 5.0f, 5.0f));
    // Leaving the notes clears the guide, and a guideX of -1 stands for no guide.
    handler.mouseMove(event, 5.0f, 5.0f);
    EXPECT_EQ(handler.getGuideNote(), nullptr);
    EXPECT_EQ(handler.guideX, -1.0f);
}

/*
 * Checks the rules that a note keeps on its own: its starting values, the pitch curves computed
 * from it, its frame span, when it counts as unedited, and what a copy carries along. Each test
 * builds its own notes and shares no state with the others. Spans are half-open, so a note from 5
 * to 9 covers four frames, and pitches are MIDI numbers that the curve methods turn into Hz.
 */
#include "model/Note.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

TEST(Note, ConstructorSetsBothSpansAndBothPitches)
{
    const Note n(10, 25, 62.5f);
    // The source span and the edited span both start from the same two arguments, as do the
    // current and the original pitch, so a new note begins unedited.
    EXPECT_EQ(n.srcStartFrame, 10);
    EXPECT_EQ(n.srcEndFrame, 25);
    EXPECT_EQ(n.startFrame, 10);
    EXPECT_EQ(n.endFrame, 25);
    EXPECT_EQ(n.midiNote, 62.5f);
    EXPECT_EQ(n.originalMidiNote, 62.5f);
    EXPECT_EQ(n.varianceScale, 1.0f);
    EXPECT_EQ(n.deltaScale, 1.0f);
    EXPECT_EQ(n.vibratoRateHz, 5.0f);
    EXPECT_FALSE(n.vibratoEnabled || n.selected || n.dirty || n.rest);
    EXPECT_EQ(n.id, 0u);

    const Note d;
    EXPECT_EQ(d.midiNote, 60.0f);
    EXPECT_EQ(d.originalMidiNote, 60.0f);
    EXPECT_EQ(d.startFrame, 0);
    EXPECT_EQ(d.endFrame, 0);
}

TEST(Note, AdjustedF0ShiftsOnlyVoicedValues)
{
    Note n(0, 4, 60.0f);
    EXPECT_TRUE(n.getAdjustedF0().empty());

    n.f0Values = { 220.0f, 0.0f, -3.0f, 110.0f };
    // Offset exactly 0 is a plain copy, negative values included.
    EXPECT_EQ(n.getAdjustedF0(), n.f0Values);

    // An offset of 12 semitones doubles the frequency, so 220 becomes 440. Once there is an
    // offset, values at or below 0 come out as 0, so -3 is no longer passed through.
    n.setPitchOffset(12.0f);
    const auto shifted = n.getAdjustedF0();
    ASSERT_EQ(shifted.size(), 4u);
    EXPECT_FLOAT_EQ(shifted[0], 440.0f);
    EXPECT_EQ(shifted[1], 0.0f);
    EXPECT_EQ(shifted[2], 0.0f);
    EXPECT_FLOAT_EQ(shifted[3], 220.0f);
}

TEST(Note, F0FromDeltaCoversTheNoteAndTreatsMissingDeltaAsZero)
{
    Note n(5, 9, 69.0f);
    n.pitchOffset = 12.0f;
    // Two deltas for four frames: the base is 69 + 12 = 81, or 880 Hz. A delta of -12 brings the
    // first frame back to 440 Hz, and the last two frames have no delta and stay at 880.
    n.deltaPitch = { -12.0f, 1.0f };
    const auto f0 = n.computeF0FromDelta();
    ASSERT_EQ(f0.size(), 4u);
    EXPECT_FLOAT_EQ(f0[0], 440.0f);
    EXPECT_FLOAT_EQ(f0[1], 880.0f * std::exp2(1.0f / 12.0f));
    EXPECT_FLOAT_EQ(f0[2], 880.0f);
    EXPECT_FLOAT_EQ(f0[3], 880.0f);

    EXPECT_TRUE(Note(9, 9, 60.0f).computeF0FromDelta().empty());
    // An end before the start must give an empty curve; the difference of -6 must not turn into a
    // huge unsigned size.
    EXPECT_TRUE(Note(9, 3, 60.0f).computeF0FromDelta().empty());
}

TEST(Note, ContainsFrameIsHalfOpen)
{
    const Note n(10, 12, 60.0f);
    EXPECT_FALSE(n.containsFrame(9));
    EXPECT_TRUE(n.containsFrame(10));
    EXPECT_TRUE(n.containsFrame(11));
    EXPECT_FALSE(n.containsFrame(12));
}

TEST(Note, NeutralityToleratesOnlyTinyChanges)
{
    // The tolerance lies between the 0.0005 that passes and the 0.002 that fails. Vibrato counts
    // only when it is on and also has depth. Delta curves that differ do not count, and a NaN
    // volume is an edit.
    const struct
    {
        const char* label;
        std::function<void(Note&)> change;
        bool neutral;
    } cases[] = {
        { "untouched", [](Note&) {}, true },
        { "tiny pitch move", [](Note& n) { n.midiNote += 0.0005f; }, true },
        { "pitch moved", [](Note& n) { n.midiNote += 0.01f; }, false },
        { "pitch offset", [](Note& n) { n.pitchOffset = 0.002f; }, false },
        { "volume", [](Note& n) { n.volumeDb = -0.5f; }, false },
        { "tilt left", [](Note& n) { n.tiltLeft = 0.01f; }, false },
        { "tilt right", [](Note& n) { n.tiltRight = -0.01f; }, false },
        { "variance", [](Note& n) { n.varianceScale = 1.01f; }, false },
        { "delta scale", [](Note& n) { n.deltaScale = 0.99f; }, false },
        { "delta offset", [](Note& n) { n.deltaOffset = 0.01f; }, false },
        { "smoothing left", [](Note& n) { n.smoothLeftFrames = 1; }, false },
        { "smoothing right", [](Note& n) { n.smoothRightFrames = 1; }, false },
        { "vibrato on, no depth", [](Note& n) { n.vibratoEnabled = true; }, true },
        { "vibrato on with depth", [](Note& n) { n.vibratoEnabled = true; n.vibratoDepthSemitones = 0.5f; }, false },
        { "vibrato depth but off", [](Note& n) { n.vibratoDepthSemitones = 0.5f; }, true },
        { "delta curves differ", [](Note& n) { n.deltaPitch = { 1.0f }; n.originalDeltaPitch = { -1.0f }; }, true },
        { "NaN volume", [](Note& n) { n.volumeDb = std::nanf(""); }, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        // A fresh note for each case, so that changes do not add up.
        Note n(0, 10, 64.0f);
        c.change(n);
        EXPECT_EQ(n.isNeutralForOriginalWaveform(), c.neutral);
    }
}

TEST(Note, CopiesAreDeepAndKeepIdentity)
{
    Note n(0, 2, 60.0f);
    n.id = 42;
    n.synthWaveform = { 1.0f, 2.0f };
    n.setClipMel({ std::vector<float>(128, 0.5f) });
    n.lyric = "la";

    Note copy = n;
    // The original is changed after the copy was made. A copy still tied to the same samples or
    // mel rows would show 9 here.
    n.synthWaveform.edit()[0] = 9.0f;
    n.clipMel.edit()[0][0] = 9.0f;
    EXPECT_EQ(copy.id, 42u);
    EXPECT_EQ(copy.synthWaveform[0], 1.0f);
    EXPECT_EQ(copy.clipMel[0][0], 0.5f);
    EXPECT_EQ(copy.lyric, juce::String("la"));

    // Moving keeps the id too, so the moved note is still note 42 and has its one mel frame.
    const Note moved = std::move(copy);
    EXPECT_EQ(moved.id, 42u);
    EXPECT_EQ(moved.clipMel.size(), 1u);
}

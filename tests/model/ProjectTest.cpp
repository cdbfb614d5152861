/*
 * Checks the project model on projects built in memory: the setters with their clamping and
 * modified flag, note lookup, selection and ids, dirty ranges, the edited pitch curve, the loop
 * range and copying. The pitch tests share two reference formulas that recompute a frame
 * independently, and they compare with exact float equality, so a reordered addition or
 * multiplication in the model can fail them. Most tables build a fresh project per case, because
 * the modified flag and the dirty ranges accumulate within one. Frame ranges are half-open
 * throughout, and (-1, -1) stands for no range.
 */
#include "model/Project.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>

namespace
{
// The edited pitch must be reproducible to the bit: single precision, one fused multiply-add with the
// float nearest 1/12, then exp2.
float expectedHz(float base, float globalOffset, float delta)
{
    // The order of the additions is part of the contract, since floats round after each one. The
    // constants put note 69 at exponent 0, hence 440 Hz, and note 81 at about 1, hence roughly 880
    // Hz.
    const float x = (base + globalOffset) + delta;
    return 440.0f * std::exp2(std::fma(x, 0.083333336f, -5.75f));
}

// Gives the factor by which vibrato multiplies the plain frequency, with k counted in frames from
// the note's own start. A depth of 1 semitone at the peak of the sine gives 2^(1/12), about
// 1.0595.
float expectedVibrato(float depth, float rate, float phase, int k)
{
    const float angle = std::fma(static_cast<float>(k) * 0.072947636f, rate, phase);
    return std::exp2((depth * 0.083333336f) * std::sin(angle));
}

// Neighbouring frames differ in both curves, so an index that is off by one shows up in an exact
// comparison. The base climbs from 55 to 64.75 and repeats after 40 frames, the delta repeats
// after 17. Passing fewer delta frames produces the short delta curve one of the tests needs.
Project projectWithCurves(int frames, int deltaFrames)
{
    Project p;
    for (int i = 0; i < frames; ++i)
        p.audioData.basePitch.push_back(55.0f + 0.25f * static_cast<float>(i % 40));
    for (int i = 0; i < deltaFrames; ++i)
        p.audioData.deltaPitch.push_back(0.01f * static_cast<float>(i % 17) - 0.08f);
    return p;
}

// The note's pitch of 60 plays no part in the expected frequencies, which come from the project's
// curves. Only its frame span and vibrato settings matter.
Note vibratoNote(int start, int end, float depth, float rate, float phase)
{
    Note n(start, end, 60.0f);
    n.vibratoEnabled = true;
    n.vibratoDepthSemitones = depth;
    n.vibratoRateHz = rate;
    n.vibratoPhaseRadians = phase;
    return n;
}
} // namespace

TEST(Project, NewProjectHasDocumentedDefaults)
{
    const Project p;
    EXPECT_EQ(p.name, juce::String("Untitled"));
    EXPECT_EQ(p.audioData.sampleRate, 44100);
    EXPECT_EQ(p.audioData.waveform.getNumSamples(), 0);
    EXPECT_EQ(p.pitchReferenceHz, 440);
    EXPECT_EQ(p.timelineTempoBpm, 120.0);
    EXPECT_EQ(p.timelineBeatNumerator, 4);
    EXPECT_EQ(p.timelineBeatDenominator, 4);
    EXPECT_EQ(p.timelineGridDivision, 4);
    // -1 is the value of ScaleModeNone and also marks an unset root, as 0 is already a usable root
    // note.
    EXPECT_EQ(p.scaleMode, -1);
    EXPECT_EQ(p.scaleRootNote, -1);
    EXPECT_TRUE(p.showScaleColors);
    EXPECT_FALSE(p.snapToSemitones || p.timelineSnapCycle || p.loopEnabled || p.isModified());
    // No dirty range is encoded as a pair of -1, so callers should ask hasF0DirtyRange before
    // using the numbers as frames.
    EXPECT_EQ(p.getF0DirtyRange(), std::make_pair(-1, -1));
    EXPECT_FALSE(p.hasF0DirtyRange());
}

TEST(Project, SettingSettersClampAndMarkModifiedOnlyOnChange)
{
    // Every row starts from the defaults, and the modified flag depends on the stored result
    // rather than on the argument. A root of -7 is clamped to -1, which is already the default, so
    // the project stays unmodified; 15 is clamped to 11 and marks it. Unknown scale, double-click
    // and display modes are stored as given, but an unknown grid division falls back to 4, even
    // 64.
    const struct
    {
        const char* label;
        std::function<void(Project&)> set;
        std::function<int(const Project&)> read;
        int expected;
        bool modified;
    } cases[] = {
        { "scale mode out of set kept", [](Project& p) { p.setScaleMode(static_cast<ScaleMode>(42)); },
          [](const Project& p) { return static_cast<int>(p.scaleMode); }, 42, true },
        { "scale mode unchanged", [](Project& p) { p.setScaleMode(ScaleModeNone); },
          [](const Project& p) { return static_cast<int>(p.scaleMode); }, -1, false },
        { "root negative", [](Project& p) { p.setScaleRootNote(-7); }, [](const Project& p) { return p.scaleRootNote; }, -1, false },
        { "root above B", [](Project& p) { p.setScaleRootNote(15); }, [](const Project& p) { return p.scaleRootNote; }, 11, true },
        { "root in range", [](Project& p) { p.setScaleRootNote(0); }, [](const Project& p) { return p.scaleRootNote; }, 0, true },
        { "reference high", [](Project& p) { p.setPitchReferenceHz(500); }, [](const Project& p) { return p.pitchReferenceHz; }, 480, true },
        { "reference low", [](Project& p) { p.setPitchReferenceHz(-1); }, [](const Project& p) { return p.pitchReferenceHz; }, 380, true },
        { "reference same", [](Project& p) { p.setPitchReferenceHz(440); }, [](const Project& p) { return p.pitchReferenceHz; }, 440, false },
        { "scale colours off", [](Project& p) { p.setShowScaleColors(false); }, [](const Project& p) { return int(p.showScaleColors); }, 0, true },
        { "snap semitones", [](Project& p) { p.setSnapToSemitones(true); }, [](const Project& p) { return int(p.snapToSemitones); }, 1, true },
        { "double click mode kept", [](Project& p) { p.setDoubleClickSnapMode(static_cast<DoubleClickSnapMode>(9)); },
          [](const Project& p) { return static_cast<int>(p.doubleClickSnapMode); }, 9, true },
        { "display mode kept", [](Project& p) { p.setTimelineDisplayMode(static_cast<TimelineDisplayMode>(5)); },
          [](const Project& p) { return static_cast<int>(p.timelineDisplayMode); }, 5, true },
        { "grid 3 becomes 4", [](Project& p) { p.setTimelineGridDivision(static_cast<TimelineGridDivision>(3)); },
          [](const Project& p) { return static_cast<int>(p.timelineGridDivision); }, 4, false },
        { "grid 16", [](Project& p) { p.setTimelineGridDivision(TimelineGridSixteenth); },
          [](const Project& p) { return static_cast<int>(p.timelineGridDivision); }, 16, true },
        { "grid 64 becomes 4", [](Project& p) { p.setTimelineGridDivision(static_cast<TimelineGridDivision>(64)); },
          [](const Project& p) { return static_cast<int>(p.timelineGridDivision); }, 4, false },
        { "snap cycle", [](Project& p) { p.setTimelineSnapCycle(true); }, [](const Project& p) { return int(p.timelineSnapCycle); }, 1, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        // A new project per row keeps one setter's modified flag from leaking into the next.
        Project p;
        c.set(p);
        EXPECT_EQ(c.read(p), c.expected);
        EXPECT_EQ(p.isModified(), c.modified);
    }
}

TEST(Project, BeatSignatureMovesDenominatorToNearestPowerOfTwo)
{
    // Both parts are limited to 1 through 32, then the denominator moves to the nearest power of
    // two, with ties going up. 12 lies 4 away from both 8 and 16 and becomes 16; 20 is nearer to
    // 16 than to 32; 24 is another tie and becomes 32.
    const struct
    {
        int num, den, wantNum, wantDen;
    } cases[] = {
        { 7, 12, 7, 16 }, { 0, 0, 1, 1 }, { 40, 100, 32, 32 }, { 3, 3, 3, 4 }, { 4, 5, 4, 4 },
        { 6, 6, 6, 8 },   { 2, 7, 2, 8 }, { 1, -5, 1, 1 },     { 4, 20, 4, 16 }, { 4, 24, 4, 32 },
        { 5, 2, 5, 2 },   { -3, 1, 1, 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.num << "/" << c.den);
        Project p;
        p.setTimelineBeatSignature(c.num, c.den);
        EXPECT_EQ(p.timelineBeatNumerator, c.wantNum);
        EXPECT_EQ(p.timelineBeatDenominator, c.wantDen);
        // 4/4 is the default, so an input such as 4/5 that is adjusted to 4/4 counts as no change.
        EXPECT_EQ(p.isModified(), c.wantNum != 4 || c.wantDen != 4);
    }
}

TEST(Project, TempoIsClampedAndTinyChangesIgnored)
{
    const double inf = std::numeric_limits<double>::infinity();
    // The limits are 20 and 300, and NaN ends up at the lower one instead of being stored. A
    // change of 0.0000005 is dropped and the old tempo kept, whereas 0.000002 is stored unrounded.
    const struct
    {
        double bpm, stored;
        bool modified;
    } cases[] = {
        { 10.0, 20.0, true },       { std::nan(""), 20.0, true }, { 1000.0, 300.0, true },
        { inf, 300.0, true },       { -inf, 20.0, true },         { 97.5, 97.5, true },
        { 120.0000005, 120.0, false }, { 120.000002, 120.000002, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.bpm);
        Project p;
        p.setTimelineTempoBpm(c.bpm);
        EXPECT_EQ(p.timelineTempoBpm, c.stored);
        EXPECT_EQ(p.isModified(), c.modified);
    }
}

TEST(Project, NoteQueriesFollowVectorOrder)
{
    // The notes overlap and two of them share a start frame, so the results depend on the order in
    // which they were added.
    Project p;
    p.addNote(Note(10, 20, 60.0f));
    p.addNote(Note(15, 30, 62.0f));
    p.addNote(Note(10, 12, 64.0f));
    p.addNote(Note(30, 40, 65.0f));

    ASSERT_NE(p.getNoteAtFrame(16), nullptr);
    // Frame 16 lies in the first two notes and the one added earlier wins. Frame 20 goes to the
    // second, because a note's end frame no longer belongs to it.
    EXPECT_EQ(p.getNoteAtFrame(16)->midiNote, 60.0f);
    EXPECT_EQ(p.getNoteAtFrame(20)->midiNote, 62.0f);
    EXPECT_EQ(p.getNoteAtFrame(40), nullptr);

    // Touching at either edge does not count as overlap.
    const auto inRange = p.getNotesInRange(20, 30);
    ASSERT_EQ(inRange.size(), 1u);
    EXPECT_EQ(inRange[0]->midiNote, 62.0f);
    // Widening the range by one frame at its end brings in the note that starts at 30, and
    // starting at 11 still catches the one that ends at 12.
    EXPECT_EQ(p.getNotesInRange(11, 31).size(), 4u);

    EXPECT_TRUE(p.removeNoteByStartFrame(10));
    ASSERT_EQ(p.notes.size(), 3u);
    EXPECT_EQ(p.notes[0].midiNote, 62.0f);
    EXPECT_EQ(p.notes[1].midiNote, 64.0f); // the second note starting at 10 survives
    EXPECT_FALSE(p.removeNoteByStartFrame(99));
}

TEST(Project, SelectAllWithoutRestsLeavesRestsAsTheyWere)
{
    Project p;
    p.addNote(Note(0, 10, 60.0f));
    Note rest(10, 20, 0.0f);
    rest.rest = true;
    // Selected beforehand to show that selecting without rests skips them completely: it neither
    // adds a rest to the selection nor removes one.
    rest.selected = true;
    p.addNote(rest);
    Note otherRest(20, 30, 0.0f);
    otherRest.rest = true;
    p.addNote(otherRest);

    p.selectAllNotes(false);
    EXPECT_TRUE(p.notes[0].selected);
    EXPECT_TRUE(p.notes[1].selected);
    EXPECT_FALSE(p.notes[2].selected);

    p.selectAllNotes(true);
    EXPECT_EQ(p.getSelectedNotes().size(), 3u);
    p.deselectAllNotes();
    EXPECT_TRUE(p.getSelectedNotes().empty());
}

// Successive edits collect into one range until it is cleared, so a later, smaller edit cannot
// make an earlier one be forgotten.
TEST(Project, F0DirtyRangeOnlyWidens)
{
    Project p;
    p.setF0DirtyRange(10, 20);
    EXPECT_EQ(p.getF0DirtyRange(), std::make_pair(10, 20));
    // Lies inside 10 to 20 already, so nothing changes. The next call reaches past both ends and
    // moves both.
    p.setF0DirtyRange(12, 15);
    EXPECT_EQ(p.getF0DirtyRange(), std::make_pair(10, 20));
    p.setF0DirtyRange(5, 25);
    EXPECT_EQ(p.getF0DirtyRange(), std::make_pair(5, 25));
    EXPECT_TRUE(p.hasF0DirtyRange());
    p.clearF0DirtyRange();
    EXPECT_FALSE(p.hasF0DirtyRange());
}

TEST(Project, DirtyFrameRangeUnitesNotesAndF0Range)
{
    // The result is one span from the lowest start to the highest end, gaps included: notes at 10
    // to 15 and 30 to 40 give 10 to 40, although frames 15 to 29 are clean.
    const struct
    {
        const char* label;
        std::vector<std::pair<int, int>> dirtyNotes;
        std::pair<int, int> f0Range; // (-1, -1) = none
        std::pair<int, int> expected;
    } cases[] = {
        { "nothing dirty", {}, { -1, -1 }, { -1, -1 } },
        { "note and range overlap", { { 10, 20 } }, { 5, 12 }, { 5, 20 } },
        { "range only", {}, { 7, 9 }, { 7, 9 } },
        { "two notes", { { 30, 40 }, { 10, 15 } }, { -1, -1 }, { 10, 40 } },
        { "range beyond notes", { { 10, 20 } }, { 25, 50 }, { 10, 50 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        Project p;
        p.addNote(Note(0, 100, 60.0f)); // clean note, never counted
        // addNote returns a reference to the note stored in the project, so the flag is set on
        // that one and not on the temporary.
        for (const auto& r : c.dirtyNotes)
            p.addNote(Note(r.first, r.second, 60.0f)).dirty = true;
        if (c.f0Range.first >= 0)
            p.setF0DirtyRange(c.f0Range.first, c.f0Range.second);
        EXPECT_EQ(p.getDirtyFrameRange(), c.expected);
        EXPECT_EQ(p.hasDirtyNotes(), ! c.dirtyNotes.empty());
        EXPECT_EQ(p.getDirtyNotes().size(), c.dirtyNotes.size());

        // Has to clear the flags on the notes as well as the separate F0 range; either one left
        // behind would still give a range below.
        p.clearAllDirty();
        EXPECT_EQ(p.getDirtyFrameRange(), std::make_pair(-1, -1));
        EXPECT_FALSE(p.hasDirtyNotes());
    }
}

TEST(Project, AdjustedF0UsesZeroDeltaBeyondDeltaCurve)
{
    // The delta curve covers 60 of the 100 frames, so the last 40 have a base pitch but no edit.
    Project p = projectWithCurves(100, 60);
    p.globalPitchOffset = 1.5f;
    const auto f0 = p.getAdjustedF0();
    ASSERT_EQ(f0.size(), 100u);
    for (int i = 0; i < 100; ++i)
    {
        const float d = i < 60 ? p.audioData.deltaPitch[static_cast<std::size_t>(i)] : 0.0f;
        const float base = p.audioData.basePitch[static_cast<std::size_t>(i)];
        // Exact equality is intended here, which also pins the rounding steps of expectedHz.
        ASSERT_EQ(f0[static_cast<std::size_t>(i)], expectedHz(base, 1.5f, d)) << "frame " << i;
        // Plain formula as a sanity check on the constants.
        ASSERT_NEAR(f0[static_cast<std::size_t>(i)], 440.0 * std::pow(2.0, (base + 1.5 + d - 69.0) / 12.0), 0.01);
    }

    // A missing delta curve is not treated like a short one: the result is empty rather than the
    // unedited base pitch.
    p.audioData.deltaPitch.clear();
    EXPECT_TRUE(p.getAdjustedF0().empty());
    EXPECT_TRUE(Project().getAdjustedF0().empty());
}

TEST(Project, AdjustedF0RangeIsClippedToTheCurve)
{
    Project p = projectWithCurves(20, 20);
    const auto whole = p.getAdjustedF0();

    // Both ends are cut to the curve, and the result starts at the clipped start, not at the
    // requested one. Asking for -10 to 5 gives 5 values whose first is frame 0. Reversed, empty
    // and fully outside ranges give nothing.
    const struct
    {
        int start, end, firstFrame, count;
    } cases[] = { { -10, 5, 0, 5 }, { 7, 7, 0, 0 }, { 9, 3, 0, 0 }, { 15, 99, 15, 5 }, { 25, 30, 0, 0 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.start << ".." << c.end);
        const auto part = p.getAdjustedF0ForRange(c.start, c.end);
        ASSERT_EQ(part.size(), static_cast<std::size_t>(c.count));
        for (int j = 0; j < c.count; ++j)
            EXPECT_EQ(part[static_cast<std::size_t>(j)], whole[static_cast<std::size_t>(c.firstFrame + j)]);
    }
}

TEST(Project, VibratoModulatesVoicedFramesOfEnabledNotes)
{
    // Depth and rate both have to exceed 0.0001. At exactly that value the note leaves the curve
    // as it was, the same as when vibrato is switched off.
    const struct
    {
        const char* label;
        float depth, rate;
        bool enabled;
        bool modulates;
    } cases[] = {
        { "audible vibrato", 0.8f, 5.5f, true, true },
        { "depth at threshold", 0.0001f, 5.5f, true, false },
        { "rate at threshold", 0.8f, 0.0001f, true, false },
        { "disabled", 0.8f, 5.5f, false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        Project p = projectWithCurves(60, 60);
        // Taken before the note is added, so the comparison below isolates the effect of the
        // vibrato.
        const auto plain = p.getAdjustedF0();
        Note n = vibratoNote(10, 40, c.depth, c.rate, 0.3f);
        n.vibratoEnabled = c.enabled;
        n.rest = true; // rests carry vibrato too
        p.addNote(n);
        p.audioData.voicedMask.assign(30, true); // frames from 30 on lie beyond the mask: voiced
        // A single unvoiced frame inside the note has to keep its plain pitch while the frames
        // around it are modulated.
        p.audioData.voicedMask[12] = false;

        const auto f0 = p.getAdjustedF0();
        ASSERT_EQ(f0.size(), plain.size());
        for (int i = 0; i < 60; ++i)
        {
            const auto idx = static_cast<std::size_t>(i);
            const bool under = c.modulates && i >= 10 && i < 40 && i != 12;
            // The phase counts from the note's start and runs on through the unvoiced frame: frame
            // 13 uses k = 3, as if frame 12 had been modulated too.
            const float want = under ? plain[idx] * expectedVibrato(c.depth, c.rate, 0.3f, i - 10) : plain[idx];
            ASSERT_EQ(f0[idx], want) << "frame " << i;
        }
    }
}

TEST(Project, VibratoAgreesBetweenRangeAndWholeTake)
{
    // The notes are placed so that the ranges below begin or end in the middle of a vibrato.
    // Counting the phase from the start of the requested range would then give different values
    // than the whole curve.
    Project p = projectWithCurves(80, 80);
    p.addNote(vibratoNote(20, 50, 0.5f, 6.0f, 1.0f));
    p.addNote(vibratoNote(40, 70, 0.3f, 4.0f, 0.0f)); // overlapping vibratos both apply
    p.addNote(vibratoNote(-8, 10, 0.6f, 5.0f, 0.2f)); // starts before the take: phase from its own start

    const auto whole = p.getAdjustedF0();
    const float plain45 = expectedHz(p.audioData.basePitch[45], 0.0f, p.audioData.deltaPitch[45]);
    // Frame 45 is 25 frames into the first note and 5 into the second. The factors are multiplied
    // in note order, which matters for exact equality because float products round at each step.
    EXPECT_EQ(whole[45], plain45 * expectedVibrato(0.5f, 6.0f, 1.0f, 25) * expectedVibrato(0.3f, 4.0f, 0.0f, 5));
    const float plain0 = expectedHz(p.audioData.basePitch[0], 0.0f, p.audioData.deltaPitch[0]);
    // The note starts at frame -8, so frame 0 is already 8 frames into its vibrato.
    EXPECT_EQ(whole[0], plain0 * expectedVibrato(0.6f, 5.0f, 0.2f, 8));

    for (const auto& range : { std::make_pair(0, 80), std::make_pair(5, 25), std::make_pair(33, 61) })
    {
        const auto part = p.getAdjustedF0ForRange(range.first, range.second);
        for (int f = range.first; f < range.second; ++f)
            ASSERT_EQ(part[static_cast<std::size_t>(f - range.first)], whole[static_cast<std::size_t>(f)]) << "frame " << f;
    }
}

TEST(Project, LoopRangeIsOrderedClampedAndEnabledWhenNonEmpty)
{
    const double nan = std::nan("");
    // 132300 samples at the default rate of 44100 are 3 seconds, the upper limit in most rows.
    // Without audio there is no limit, and even a negative start is kept; only the ordering still
    // applies. A NaN bound takes the value of the other one, which leaves an empty and therefore
    // disabled range, and two NaNs give 0 to 0.
    const struct
    {
        const char* label;
        int samples;
        double a, b, start, end;
        bool enabled;
    } cases[] = {
        { "reversed, clamped to 3 s", 132300, 5.0, 2.0, 2.0, 3.0, true },
        { "all negative", 132300, -1.0, -2.0, 0.0, 0.0, false },
        { "inside", 132300, 0.5, 1.25, 0.5, 1.25, true },
        { "no audio: unclamped", 0, 5.0, -2.0, -2.0, 5.0, true },
        { "NaN start takes the other", 132300, nan, 2.0, 2.0, 2.0, false },
        { "both NaN", 132300, nan, nan, 0.0, 0.0, false },
        { "empty range", 132300, 1.0, 1.0, 1.0, 1.0, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        Project p;
        if (c.samples > 0)
            p.audioData.waveform.setSize(1, c.samples);
        p.setLoopRange(c.a, c.b);
        EXPECT_EQ(p.loopRangeStart, c.start);
        EXPECT_EQ(p.loopRangeEnd, c.end);
        EXPECT_EQ(p.loopEnabled, c.enabled);

        // Enabling is refused while the range is empty, so a loop of zero length can never be
        // switched on this way. Disabling works in every case.
        p.setLoopEnabled(true);
        EXPECT_EQ(p.loopEnabled, c.end > c.start);
        p.setLoopEnabled(false);
        EXPECT_FALSE(p.loopEnabled);
    }

    Project p;
    p.setLoopRange(1.0, 2.0);
    // Resets the bounds as well as the flag, so enabling the loop later cannot bring the old range
    // back.
    p.clearLoopRange();
    EXPECT_FALSE(p.loopEnabled);
    EXPECT_EQ(p.loopRangeStart, 0.0);
    EXPECT_EQ(p.loopRangeEnd, 0.0);
}

TEST(Project, CopyIsDeepIncludingClipsAudioAndIdentity)
{
    Project original;
    original.audioData.waveform.setSize(1, 4);
    original.audioData.waveform.clear();
    original.audioData.waveform.setSample(0, 2, 0.75f);
    original.audioData.originalWaveform = original.audioData.waveform;
    original.audioData.melSpectrogram = SharedMel::Values { std::vector<float>(128, -3.0f) };
    original.audioData.voicedMask = { true, false };
    original.audioData.segmentDebugChunks.push_back({ 1, 0, 10, 3, { { 0, 5, 0, 60.0f, false, 0.058f, 5 } } });
    Note& n = original.addNote(Note(0, 1, 60.0f));
    n.clipWaveform = std::vector<float>(512, 0.1f);
    n.srcClipWaveform = std::vector<float>(512, 0.2f);
    n.synthWaveform = std::vector<float>(600, 0.3f);
    n.synthPreroll = 44;
    n.setClipMel({ std::vector<float>(128, 1.0f) });
    // Read now because n refers into the notes vector, and the addNote call on the original
    // further down may move its elements.
    const uint64_t id = n.id;

    Project copy(original);
    // Change every copied container in the original; the copy must not see it.
    original.audioData.waveform.setSample(0, 2, -1.0f);
    original.audioData.originalWaveform.setSample(0, 2, -1.0f);
    // Mel frames and note clips are changed through edit(), which gives writable access to this
    // project's values alone. The copy must go on showing the old ones.
    original.audioData.melSpectrogram.edit()[0][0] = 0.0f;
    original.audioData.segmentDebugChunks[0].events[0].midiNote = 1.0f;
    original.notes[0].clipWaveform.edit()[0] = 9.0f;
    original.notes[0].srcClipWaveform.edit()[0] = 9.0f;
    original.notes[0].synthWaveform.edit()[0] = 9.0f;
    original.notes[0].clipMel.edit()[0][0] = 9.0f;

    EXPECT_EQ(copy.audioData.waveform.getSample(0, 2), 0.75f);
    EXPECT_EQ(copy.audioData.originalWaveform.getSample(0, 2), 0.75f);
    EXPECT_EQ(copy.audioData.melSpectrogram[0][0], -3.0f);
    EXPECT_EQ(copy.audioData.segmentDebugChunks[0].events[0].midiNote, 60.0f);
    ASSERT_EQ(copy.notes.size(), 1u);
    const Note& c = copy.notes[0];
    EXPECT_EQ(c.clipWaveform[0], 0.1f);
    EXPECT_EQ(c.srcClipWaveform[0], 0.2f);
    EXPECT_EQ(c.synthWaveform.size(), 600u);
    EXPECT_EQ(c.synthWaveform[0], 0.3f);
    EXPECT_EQ(c.synthPreroll, 44);
    EXPECT_EQ(c.clipMel[0][0], 1.0f);
    EXPECT_EQ(c.id, id);
    // The lookup has to return the copy's own note; a pointer into the original would carry the
    // same id but refer to another project.
    EXPECT_EQ(copy.findNoteById(id), &copy.notes[0]);

    // The counter travels with the copy: both hand out the same next id, never a used one.
    EXPECT_EQ(copy.addNote(Note(1, 2, 60.0f)).id, original.addNote(Note(1, 2, 60.0f)).id);

    // Assignment is a separate path from copy construction, so it is checked on its own, including
    // the note added after the first copy.
    Project assigned;
    assigned = copy;
    EXPECT_EQ(assigned.notes[0].synthWaveform[0], 0.3f);
    EXPECT_EQ(assigned.notes[1].id, copy.notes[1].id);
}

// A copy of a project holds the notes' clips by reference, so copying an edited take costs no
// audio; a write to one clip replaces only that clip in the written project.
TEST(Project, ACopySharesTheNotesClipsAndAWriteReplacesOnlyTheClipWritten)
{
    struct Clip
    {
        const char* name;
        // Returns the address of the clip's data, which serves as its identity: equal addresses
        // mean shared storage, which comparing the values could not tell.
        std::function<const void*(const Note&)> storage;
    };
    const std::vector<Clip> clips {
        { "clipWaveform", [](const Note& n) -> const void* { return n.clipWaveform.data(); } },
        { "srcClipWaveform", [](const Note& n) -> const void* { return n.srcClipWaveform.data(); } },
        { "synthWaveform", [](const Note& n) -> const void* { return n.synthWaveform.data(); } },
        { "clipMel", [](const Note& n) -> const void* { return n.clipMel.data(); } },
    };

    Project original;
    for (int i = 0; i < 2; ++i)
    {
        Note& n = original.addNote(Note(i, i + 1, 60.0f));
        n.clipWaveform = std::vector<float>(512, 0.1f);
        n.srcClipWaveform = std::vector<float>(512, 0.2f);
        n.synthWaveform = std::vector<float>(600, 0.3f);
        n.setClipMel({ std::vector<float>(128, 1.0f) });
    }
    const Project copy(original);
    // Compared before anything is written, while all eight clips of the two notes should still be
    // shared.
    for (const auto& clip : clips)
        for (size_t i = 0; i < 2; ++i)
            EXPECT_EQ(clip.storage(copy.notes[i]), clip.storage(original.notes[i])) << clip.name << " of note " << i << " was copied";

    // edit() has to give this clip storage of its own before the write lands, otherwise the 9
    // would appear in the copy too.
    original.notes[0].synthWaveform.edit()[0] = 9.0f;
    EXPECT_EQ(copy.notes[0].synthWaveform[0], 0.3f);
    EXPECT_EQ(original.notes[0].synthWaveform[0], 9.0f);
    for (const auto& clip : clips)
        for (size_t i = 0; i < 2; ++i)
        {
            // Of the eight clips, just the synthWaveform of note 0 may have a new address. The
            // other clips of that note and all those of note 1 have to stay shared.
            const bool written = i == 0 && std::string(clip.name) == "synthWaveform";
            EXPECT_EQ(clip.storage(copy.notes[i]) == clip.storage(original.notes[i]), ! written) << clip.name << " of note " << i;
        }
}

TEST(Project, NoteIdsAreUniqueAndFindable)
{
    Project p;
    const uint64_t a = p.addNote(Note(0, 10, 60.0f)).id;
    const uint64_t b = p.addNote(Note(10, 20, 62.0f)).id;
    // 0 means that a note has no id, so it must never be handed out.
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    EXPECT_NE(a, b);

    Note& inserted = p.insertNote(0, Note(-5, 0, 59.0f));
    // The id is copied straight away, as the next insertion may move the notes and leave the
    // reference dangling.
    const uint64_t c = inserted.id;
    EXPECT_EQ(p.notes.front().id, c);
    EXPECT_EQ(p.insertNote(99, Note(20, 30, 64.0f)).startFrame, 20); // past the end: appended
    EXPECT_EQ(p.notes.back().startFrame, 20);

    EXPECT_EQ(p.findNoteById(b)->midiNote, 62.0f);
    // 0 never matches a note, and an id that was not handed out yields null, so callers have to
    // check the pointer.
    EXPECT_EQ(p.findNoteById(0), nullptr);
    EXPECT_EQ(p.findNoteById(12345), nullptr);

    // A note carrying a free id keeps it (undo steps re-adding a removed note); a taken one is replaced.
    Note removed = p.notes[2];
    // After the insertions the note with id b sits at index 2 and is the only one starting at
    // frame 10, so this removes exactly the note saved above and frees its id.
    ASSERT_TRUE(p.removeNoteByStartFrame(10));
    EXPECT_EQ(p.addNote(removed).id, b);
    // The same note is added a second time while b is in use again, so this one has to receive a
    // new id.
    EXPECT_NE(p.addNote(removed).id, b);
}

TEST(Project, AssignMissingNoteIdsFixesNotesPushedDirectly)
{
    Project p;
    const uint64_t first = p.addNote(Note(0, 10, 60.0f)).id;
    // Pushing straight into the vector bypasses addNote, which is what normally gives a note its
    // id.
    p.notes.push_back(Note(10, 20, 61.0f)); // no id yet
    p.notes.push_back(p.notes[0]);          // a copy repeats an id
    Note foreign(30, 40, 63.0f);
    foreign.id = 500; // e.g. copied from another project with a larger counter
    p.notes.push_back(foreign);

    p.assignMissingNoteIds();
    // When two notes share an id, the earlier one keeps it and the later copy gets a new one, so
    // references to the original note stay valid.
    EXPECT_EQ(p.notes[0].id, first);
    EXPECT_EQ(p.notes[3].id, 500u);
    // A set drops repeats, so equal sizes below mean that all the ids differ.
    std::set<uint64_t> ids;
    for (const auto& n : p.notes)
    {
        EXPECT_NE(n.id, 0u);
        ids.insert(n.id);
    }
    EXPECT_EQ(ids.size(), p.notes.size());
    EXPECT_EQ(ids.count(500u), 1u);
    // The counter has to move past the largest id found. If it went on from the project's own
    // count, it would reach 500 some day and hand it out twice.
    EXPECT_GT(p.addNote(Note(50, 60, 60.0f)).id, 500u);

    // Repeating the call must not renumber anything, since other data may already refer to notes
    // by these ids.
    const std::vector<uint64_t> before { p.notes[0].id, p.notes[1].id, p.notes[2].id };
    p.assignMissingNoteIds(); // nothing left to do: ids stay
    EXPECT_EQ((std::vector<uint64_t> { p.notes[0].id, p.notes[1].id, p.notes[2].id }), before);
}

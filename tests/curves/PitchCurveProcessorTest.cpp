/*
 * Exercises the pitch curve processor by building small projects, running a rebuild and comparing
 * the resulting frame curves, many of them bit for bit. The relation under test is that F0 is the
 * Hz value of base pitch plus delta, where the base comes from the notes and the delta from their
 * stored curves. Analysis from a source F0, a full rebuild from notes, a partial rebuild for drags
 * and a delta-only rebuild are checked, the partial ones against a full rebuild on a copy.
 * Expected values rely on the Hz helper rounding exactly as the processor does.
 */
#include "curves/PitchCurveProcessor.h"

#include "curves/CurveResampler.h"
#include "model/Project.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace
{
using Curve = std::vector<float>;

// Equal-tempered conversion with 69 mapped to 440: the slope is 1/12 and 69/12 = 5.75, so the
// exponent is zero there. The tests compare its result with ASSERT_EQ and EXPECT_EQ, so rewriting
// the expression, for example as (midi - 69) / 12, could change the last bit and fail them.
float hz(float midi)
{
    return 440.0f * std::exp2(midi * 0.083333336f - 5.75f);
}

// Inverse of hz, with 1/440 written as a factor. It is meant for positive frequencies only: zero
// would give minus infinity, whereas the analysis treats an unfilled 0 Hz frame as note 0.
float midi(float f)
{
    return 12.0f * std::log2(f * 0.0022727272f) + 69.0f;
}

// The rebuilds from notes take their frame count from the number of mel frames, so the outer size
// is what matters here; the bins are just zeros.
Project projectWithFrames(int frames)
{
    Project project;
    project.audioData.melSpectrogram.edit().assign(static_cast<size_t>(frames), std::vector<float>(4, 0.0f));
    return project;
}

// Room for every note a test adds, so the references handed out stay valid.
Note& addNote(Project& project, int start, int end, float pitch, Curve stored = {})
{
    project.notes.reserve(64);
    Note note(start, end, pitch);
    // The curve goes into originalDeltaPitch, the one the processor prefers. Tests that want the
    // fallback set deltaPitch on the returned reference instead.
    note.originalDeltaPitch = std::move(stored);
    return project.addNote(std::move(note));
}

// The sine advances 0.3 radians per frame, a period of about 21 frames, so neighbouring values
// differ and a curve shifted by one frame shows up in an exact comparison.
Curve wave(int length, float amplitude, float phase)
{
    Curve curve(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i)
        curve[static_cast<size_t>(i)] = amplitude * std::sin(0.3f * static_cast<float>(i) + phase);
    return curve;
}

// Every frame: F0 is exactly Hz(base + delta), and all curves have n frames.
void expectConsistent(const Project& project, size_t n)
{
    // Sizes are asserted before the loop so that indexing stays in range. A failed ASSERT leaves
    // only this helper, not the test that called it, so the caller carries on with its next check.
    const auto& a = project.audioData;
    ASSERT_EQ(a.basePitch.size(), n);
    ASSERT_EQ(a.deltaPitch.size(), n);
    ASSERT_EQ(a.baseF0.size(), n);
    ASSERT_EQ(a.f0.size(), n);
    for (size_t i = 0; i < n; ++i)
    {
        // Compared without tolerance: F0 has to be computed from the stored base and delta of the
        // same frame, not carried over from an earlier state or from the source curve.
        ASSERT_EQ(a.f0[i], hz(a.basePitch[i] + a.deltaPitch[i])) << "frame " << i;
        ASSERT_EQ(a.baseF0[i], hz(a.basePitch[i])) << "frame " << i;
    }
}

// A take of non-overlapping notes with analysed curves (some stretched or squeezed against their
// note, some only in deltaPitch), pitch-tool settings on many of them and a few rests.
Project makeTake(unsigned seed, int noteCount)
{
    // All choices come from one engine, so adding, removing or reordering a draw changes
    // everything after it, including which notes are rests. Tests that pick notes by index or by
    // their rest flag depend on that layout.
    std::mt19937 rng(seed);
    const auto uniform = [&](float lo, float hi) {
        return std::uniform_real_distribution<float>(lo, hi)(rng);
    };
    Project project;
    int cursor = 10;
    for (int i = 0; i < noteCount; ++i)
    {
        // The gap is 0 to 11 frames, so some notes touch and others leave uncovered frames between
        // them, but none overlap.
        const int start = cursor + static_cast<int>(rng() % 12);
        const int length = 6 + static_cast<int>(rng() % 50);
        // About one note in four gets a curve up to 5 frames shorter or longer than itself, which
        // forces resampling. The shortest note has 6 frames, so a stored curve still has at least
        // 1 value.
        const int storedLength = rng() % 4 == 0 ? length + static_cast<int>(rng() % 11) - 5 : length;
        Note note(start, start + length, 52.0f + static_cast<float>(rng() % 20));
        auto curve = wave(storedLength, uniform(0.1f, 0.8f), uniform(0.0f, 6.0f));
        if (rng() % 6 == 0)
            note.deltaPitch = std::move(curve);
        else
            note.originalDeltaPitch = std::move(curve);
        note.rest = rng() % 9 == 0;
        if (rng() % 2 == 0)
        {
            note.tiltLeft = uniform(-1.0f, 1.0f);
            note.tiltRight = uniform(-1.0f, 1.0f);
            note.varianceScale = uniform(0.2f, 1.8f);
            note.smoothLeftFrames = static_cast<int>(rng() % 8);
            note.smoothRightFrames = static_cast<int>(rng() % 8);
        }
        if (rng() % 3 == 0)
        {
            note.deltaScale = uniform(0.5f, 1.5f);
            note.deltaOffset = uniform(-0.5f, 0.5f);
        }
        note.pitchOffset = rng() % 5 == 0 ? uniform(-2.0f, 2.0f) : 0.0f;
        project.addNote(std::move(note));
        cursor = start + length;
    }
    // Leaves 40 frames after the last note, so the rebuilds also have to fill a tail that no note
    // covers.
    project.audioData.melSpectrogram.edit().assign(static_cast<size_t>(cursor + 40), std::vector<float>(1, 0.0f));
    return project;
}

// Compares the half-open range from..to and stops at the first differing frame. An empty range
// passes, which the drag test needs when the refreshed span reaches either end of the curve. Both
// curves must have at least to frames.
void expectRangeEqual(const Curve& actual, const Curve& expected, int from, int to, const char* what)
{
    for (int i = from; i < to; ++i)
        ASSERT_EQ(actual[static_cast<size_t>(i)], expected[static_cast<size_t>(i)]) << what << " frame " << i;
}

TEST(PitchCurveProcessorTest, InterpolateWithUvMaskFillsInLogFrequency)
{
    const Curve f0 { 0, 200, 0, 0, 800, 0 };
    // Leading and trailing gaps hold the nearest usable value. The inner gap runs from 200 to 800,
    // a ratio of 4 over three steps, so each step multiplies by the cube root of 4: 317.48, then
    // 503.97. Linear interpolation would give 400 and 600.
    const Curve expected { 200, 200, 200 * std::cbrt(4.0f), 200 * std::cbrt(16.0f), 800, 800 };
    // Both masks must give the same result. With the empty one, positive values alone mark the
    // usable frames. The other marks frames 0 and 5 as voiced although they hold 0 Hz, and they
    // are still filled: a frame needs both a true flag and a positive value.
    for (const auto& mask : { std::vector<bool> {}, std::vector<bool> { true, true, false, false, true, true } })
    {
        const auto filled = PitchCurveProcessor::interpolateWithUvMask(f0, mask);
        ASSERT_EQ(filled.size(), 6u);
        for (size_t i = 0; i < 6; ++i)
            EXPECT_NEAR(filled[i], expected[i], 0.01f) << i;
    }
    EXPECT_NEAR(PitchCurveProcessor::interpolateWithUvMask(f0, {})[2], 317.48f, 0.01f);

    // Frames beyond a shorter mask are unusable; a masked-off frame with a value is replaced.
    EXPECT_EQ(PitchCurveProcessor::interpolateWithUvMask(f0, { true, true, true }), Curve(6, 200.0f));
    EXPECT_NEAR(PitchCurveProcessor::interpolateWithUvMask({ 100, 999, 100 }, { true, false, true })[1], 100.0f, 1e-3f);

    // With no usable frame there is nothing to fill from, so the result is zeros of the same
    // length. Negative values count as unusable and are not passed through. An empty curve stays
    // empty even when the mask has entries.
    EXPECT_EQ(PitchCurveProcessor::interpolateWithUvMask(Curve(4, 0.0f), {}), Curve(4, 0.0f));
    EXPECT_EQ(PitchCurveProcessor::interpolateWithUvMask({ -5, -1 }, {}), Curve(2, 0.0f));
    EXPECT_EQ(PitchCurveProcessor::interpolateWithUvMask({ -5, 100 }, {}), (Curve { 100, 100 }));
    EXPECT_TRUE(PitchCurveProcessor::interpolateWithUvMask({}, { true }).empty());
}

// Without notes the base is 0 in every frame, so the delta carries the whole pitch as a note
// number: 200 Hz is stored as about 55.35.
TEST(PitchCurveProcessorTest, RebuildFromSourceWithoutNotesPutsThePitchIntoTheDelta)
{
    Project project;
    project.audioData.voicedMask = { false, true, false, false, true, true };
    const Curve f0 { 0, 200, 0, 0, 800, 0 };
    PitchCurveProcessor::rebuildCurvesFromSource(project, f0);

    const auto filled = PitchCurveProcessor::interpolateWithUvMask(f0, project.audioData.voicedMask);
    const auto& a = project.audioData;
    EXPECT_EQ(a.basePitch, Curve(6, 0.0f));
    ASSERT_EQ(a.deltaPitch.size(), 6u);
    for (size_t i = 0; i < 6; ++i)
    {
        EXPECT_EQ(a.deltaPitch[i], midi(filled[i])) << i;
        // F0 is recomposed from the delta, so it has been through a logarithm and back and matches
        // the source only within a relative tolerance.
        EXPECT_NEAR(a.f0[i], filled[i], filled[i] * 1e-5f) << i;
    }
    // Frames 0, 2 and 3 are false in the voiced mask, yet their F0 must equal the composed value.
    // The mask decides what gets filled during analysis and does not zero the F0 the rebuild
    // writes.
    expectConsistent(project, 6);
}

TEST(PitchCurveProcessorTest, RebuildFromSourceStoresEachNotesAnalysedDelta)
{
    Project project;
    project.audioData.voicedMask = { true, true, true, false, true, true, true, true, true, true };
    addNote(project, 1, 4, 60);
    addNote(project, 8, 13, 62);                    // runs past the curve
    // The rest and the zero-length note below carry marker curves. Analysis must leave both
    // untouched, while it replaces the curves of the two sung notes.
    Note& rest = addNote(project, 4, 7, 50, { 9, 9, 9 });
    rest.rest = true;
    Note& empty = addNote(project, 6, 6, 70, { 5 });
    const Curve f0 { 261.63f, 261.63f, 270, 0, 280, 290, 293.66f, 293.66f, 300, 310 };
    PitchCurveProcessor::rebuildCurvesFromSource(project, f0);

    const auto& a = project.audioData;
    expectConsistent(project, 10);
    const auto& first = project.notes[0].originalDeltaPitch;
    ASSERT_EQ(first.size(), 3u);
    for (size_t j = 0; j < 3; ++j)
        EXPECT_EQ(first[j], a.deltaPitch[1 + j]);
    // The note spans frames 8 to 12 but the curve ends after frame 9. Its stored delta still gets
    // the full note length of 5, with the three frames past the end padded with 0, so that it fits
    // the note without resampling.
    const auto& second = project.notes[1].originalDeltaPitch;
    ASSERT_EQ(second.size(), 5u);
    EXPECT_EQ(second[0], a.deltaPitch[8]);
    EXPECT_EQ(second[1], a.deltaPitch[9]);
    EXPECT_EQ(second[2], 0.0f);
    EXPECT_EQ(second[4], 0.0f);
    EXPECT_EQ(rest.originalDeltaPitch, (Curve { 9, 9, 9 }));
    EXPECT_EQ(empty.originalDeltaPitch, (Curve { 5 }));

    // The mask has the curve's length, so the unvoiced frame 3 was filled (in log frequency).
    EXPECT_NEAR(a.f0[3], std::sqrt(270.0f * 280.0f), 0.01f);
}

// A mask whose length differs from the curve is dropped entirely, which is unlike
// interpolateWithUvMask, where frames past a short mask count as unusable. Nothing is filled, so
// the 0 Hz frames are taken as note 0: their delta is the negated base, and F0 comes out as hz(0),
// about 8.176. The mask itself is left as it was.
TEST(PitchCurveProcessorTest, RebuildFromSourceIgnoresAMaskOfTheWrongLength)
{
    Project project;
    project.audioData.voicedMask = { true, true };
    addNote(project, 0, 4, 64);
    PitchCurveProcessor::rebuildCurvesFromSource(project, { 330, 0, 0, 330 });

    const auto& a = project.audioData;
    expectConsistent(project, 4);
    EXPECT_EQ(a.deltaPitch[1], -a.basePitch[1]);
    EXPECT_EQ(a.deltaPitch[2], -a.basePitch[2]);
    EXPECT_NEAR(a.f0[1], 8.176f, 0.001f);
    EXPECT_NEAR(a.f0[0], 330.0f, 0.01f);
    EXPECT_EQ(a.voicedMask, (std::vector<bool> { true, true }));
}

// The source passed for the second project is the very vector the rebuild overwrites. The result
// must match a run on a separate copy, so the processor has to finish reading the source before it
// replaces F0.
TEST(PitchCurveProcessorTest, RebuildFromSourceMayReadTheProjectsOwnF0)
{
    Project viaCopy;
    addNote(viaCopy, 2, 30, 57);
    addNote(viaCopy, 34, 60, 59);
    viaCopy.audioData.f0 = Curve(64, 0.0f);
    for (size_t i = 3; i < 58; ++i)
        viaCopy.audioData.f0[i] = 220.0f + static_cast<float>(i);
    Project inPlace = viaCopy;

    const Curve copy = viaCopy.audioData.f0;
    PitchCurveProcessor::rebuildCurvesFromSource(viaCopy, copy);
    PitchCurveProcessor::rebuildCurvesFromSource(inPlace, inPlace.audioData.f0);
    EXPECT_EQ(inPlace.audioData.f0, viaCopy.audioData.f0);
    EXPECT_EQ(inPlace.audioData.deltaPitch, viaCopy.audioData.deltaPitch);
    EXPECT_EQ(inPlace.notes[1].originalDeltaPitch, viaCopy.notes[1].originalDeltaPitch);

    // An empty source clears the curves even though the project has notes and held 64 frames
    // before.
    PitchCurveProcessor::rebuildCurvesFromSource(inPlace, {});
    EXPECT_TRUE(inPlace.audioData.basePitch.empty());
    EXPECT_TRUE(inPlace.audioData.deltaPitch.empty());
    EXPECT_TRUE(inPlace.audioData.f0.empty());
}

TEST(PitchCurveProcessorTest, FullRebuildKeepsF0EqualToBasePlusDelta)
{
    for (unsigned seed = 1; seed <= 6; ++seed)
    {
        Project project = makeTake(seed, 40);
        const size_t n = project.audioData.melSpectrogram.size();
        PitchCurveProcessor::rebuildBaseFromNotes(project);
        expectConsistent(project, n);

        // Frames that no non-rest note covers keep the delta they had: none in this take.
        std::vector<bool> covered(n, false);
        for (const auto& note : project.notes)
            if (!note.rest)
                for (int f = note.startFrame; f < note.endFrame; ++f)
                    covered[static_cast<size_t>(f)] = true;
        for (size_t i = 0; i < n; ++i)
            ASSERT_TRUE(covered[i] || project.audioData.deltaPitch[i] == 0.0f) << "seed " << seed << " frame " << i;

        // Analysis after editing also ends consistent.
        PitchCurveProcessor::rebuildCurvesFromSource(project, project.audioData.f0);
        expectConsistent(project, n);
    }
}

TEST(PitchCurveProcessorTest, NoteDeltaIsTheStoredCurveFittedToTheNote)
{
    Project project = projectWithFrames(100);
    const Curve stored = wave(50, 0.5f, 0.0f);
    addNote(project, 10, 50, 60, stored);                 // 50 values over 40 frames
    Note& fallback = addNote(project, 60, 64, 62);        // only an edited curve
    fallback.deltaPitch = { 0.1f, 0.2f, 0.3f, 0.4f };
    addNote(project, 70, 80, 64);                          // no curve at all
    PitchCurveProcessor::rebuildBaseFromNotes(project);

    const auto& delta = project.audioData.deltaPitch;
    // The expected values come from the same resampler and are compared exactly, so the processor
    // must squeeze the whole 50-value curve into 40 frames rather than cut off its last 10 values.
    const auto fitted = CurveResampler::resampleLinear(stored, 40);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(delta[static_cast<size_t>(10 + i)], fitted[static_cast<size_t>(i)]) << i;
    EXPECT_EQ(Curve(delta.begin() + 60, delta.begin() + 64), fallback.deltaPitch);
    EXPECT_EQ(Curve(delta.begin() + 70, delta.begin() + 80), Curve(10, 0.0f));
    EXPECT_EQ(fallback.deltaPitch, (Curve { 0.1f, 0.2f, 0.3f, 0.4f })); // never written
}

// Each candidate has a constant curve with its own value, so the delta at the edges of q shows
// which note was picked. On the left, two notes end at frame 40 and the first in project order
// wins, giving 0.7. On the right, the start at 100 beats 120, and the rest at 95 is passed over,
// giving -0.4.
TEST(PitchCurveProcessorTest, NeighboursAreChosenByFramesThenProjectOrder)
{
    Project project = projectWithFrames(200);
    addNote(project, 0, 40, 60, Curve(40, 0.7f));          // left candidate, first in project order
    Note& q = addNote(project, 50, 90, 60, Curve(40, 0.0f));
    addNote(project, 20, 40, 60, Curve(20, -0.9f));        // same end, later in order
    addNote(project, 10, 30, 60, Curve(20, 5.0f));         // ends earlier: not the neighbour
    addNote(project, 120, 150, 60, Curve(30, 3.0f));       // right, but not the nearest start
    addNote(project, 100, 110, 60, Curve(10, -0.4f));      // nearest start after q's end
    Note& skipped = addNote(project, 95, 98, 60, Curve(3, 8.0f));
    skipped.rest = true;                                   // rests are never neighbours
    // With a smoothing length of 1 just the outermost frame is pulled, and it takes the
    // neighbour's value completely, so frame 50 reads 0.7 while frame 51 keeps q's own 0.
    q.smoothLeftFrames = 1;
    q.smoothRightFrames = 1;
    // A neighbour's own tools do not change the value q is pulled to.
    project.notes[0].varianceScale = 2.0f;
    PitchCurveProcessor::rebuildBaseFromNotes(project);

    const auto& delta = project.audioData.deltaPitch;
    EXPECT_EQ(delta[50], 0.7f);
    EXPECT_EQ(delta[89], -0.4f);
    EXPECT_EQ(delta[51], 0.0f);
}

TEST(PitchCurveProcessorTest, DeltaScaleAndOffsetApplyAboveTheirThreshold)
{
    struct Case
    {
        float scale, offset;
        bool applied;
    };
    // The cases bracket the threshold: a deviation of 0.00005 from scale 1 or offset 0 is ignored
    // and one of 0.0002 is applied. Either value passing it is enough.
    for (const auto& c : std::vector<Case> { { 1.00005f, 0.0f, false }, { 1.0002f, 0.0f, true },
                                             { 1.0f, 0.00005f, false }, { 1.0f, -0.0002f, true }, { 2.0f, 0.5f, true } })
    {
        Project project = projectWithFrames(30);
        Note& note = addNote(project, 5, 10, 60, { 0.1f, -0.2f, 0.3f, 0.4f, -0.5f });
        note.deltaScale = c.scale;
        note.deltaOffset = c.offset;
        PitchCurveProcessor::rebuildBaseFromNotes(project);
        for (size_t i = 0; i < 5; ++i)
        {
            const float raw = note.originalDeltaPitch[i];
            // The scale is applied before the offset: 0.4 with scale 2 and offset 0.5 gives 1.3,
            // not 1.8. Curve and note both have 5 frames, so no resampling blurs the exact
            // comparison.
            EXPECT_EQ(project.audioData.deltaPitch[5 + i], c.applied ? raw * c.scale + c.offset : raw)
                << c.scale << " " << c.offset << " at " << i;
        }
    }
}

TEST(PitchCurveProcessorTest, OverlapsAndRestsInTheFullRebuild)
{
    Project project = projectWithFrames(60);
    addNote(project, 0, 20, 60, Curve(20, 1.0f));
    addNote(project, 10, 30, 64, Curve(20, 2.0f));  // later in project order: wins the overlap
    Note& rest = addNote(project, 35, 45, 40, Curve(10, 3.0f));
    rest.rest = true;
    project.audioData.deltaPitch.assign(60, 9.0f);  // stale under the notes, the voice's own elsewhere
    PitchCurveProcessor::rebuildBaseFromNotes(project);

    const auto& a = project.audioData;
    EXPECT_EQ(a.deltaPitch[5], 1.0f);
    EXPECT_EQ(a.deltaPitch[15], 2.0f);
    EXPECT_EQ(a.deltaPitch[40], 9.0f) << "a rest sings nothing, so its frames keep their delta";
    EXPECT_EQ(a.deltaPitch[32], 9.0f);
    // The rest adds no segment: the base after the last note holds 64.
    EXPECT_EQ(a.basePitch[40], 64.0f);
    expectConsistent(project, 60);

    // Without mel frames the note-based rebuild has no frames to fill.
    Project noMel;
    addNote(noMel, 0, 5, 60, Curve(5, 0.5f));
    noMel.audioData.f0 = Curve(5, 100.0f);
    PitchCurveProcessor::rebuildBaseFromNotes(noMel);
    EXPECT_TRUE(noMel.audioData.basePitch.empty());
    EXPECT_TRUE(noMel.audioData.f0.empty());
}

// An analysed take whose voice glides through short voiced gaps between its notes, edited and
// put back as the roll's gestures and their undo steps do: every curve comes back frame for frame.
TEST(PitchCurveProcessorTest, AnEditPutBackGivesBackEveryCurveFrame)
{
    // The voice steps between pitches at frames 73 and 129, in the middle of the two 6-frame gaps,
    // and has a vibrato of 0.05 octave, or 0.6 semitone, either way. The base does not follow that
    // step exactly, so the gap frames hold delta that no note stores and that a rebuild could not
    // recover once lost.
    const auto analysed = [] {
        Project project = projectWithFrames(200);
        addNote(project, 20, 70, 57);
        addNote(project, 76, 126, 59);
        addNote(project, 132, 182, 57);
        Curve f0(200);
        for (size_t i = 0; i < f0.size(); ++i)
            f0[i] = hz(i < 73 ? 57.0f : i < 129 ? 59.0f : 57.0f) * std::exp2(0.05f * std::sin(0.2f * static_cast<float>(i)));
        PitchCurveProcessor::rebuildCurvesFromSource(project, f0);
        return project;
    };
    struct Case
    {
        const char* name;
        std::function<void(Note&)> edit;
        bool dragged; // rebuilt during the gesture as a drag is, then in full at its end
    };
    const std::vector<Case> cases = {
        { "nudge", [](Note& n) { n.midiNote += 1.0f; }, false },
        { "drag", [](Note& n) { n.midiNote -= 2.5f; }, true },
        { "pitch tool", [](Note& n) { n.tiltLeft = 0.6f; n.varianceScale = 0.5f; n.smoothRightFrames = 3; }, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Project project = analysed();
        const AudioData before = project.audioData;
        const Note kept = project.notes[1];
        // Guards the premise: if the delta in the gap were 0, a rebuild that cleared uncovered
        // frames would pass unnoticed.
        ASSERT_NE(before.deltaPitch[73], 0.0f);

        c.edit(project.notes[1]);
        if (c.dragged)
            PitchCurveProcessor::rebuildBaseFromNotesForDrag(project, { &project.notes[1] });
        PitchCurveProcessor::rebuildBaseFromNotes(project);
        expectConsistent(project, 200);
        EXPECT_EQ(project.audioData.deltaPitch[73], before.deltaPitch[73]) << "the glide into the edited note";
        EXPECT_EQ(project.audioData.deltaPitch[129], before.deltaPitch[129]) << "the glide out of it";

        // Puts back the whole note, not just the edited field, so the stored curve and every tool
        // setting match the state before the edit.
        project.notes[1] = kept;
        if (c.dragged)
            PitchCurveProcessor::rebuildBaseFromNotesForDrag(project, { &project.notes[1] });
        PitchCurveProcessor::rebuildBaseFromNotes(project);
        const auto& after = project.audioData;
        expectRangeEqual(after.f0, before.f0, 0, 200, "F0");
        expectRangeEqual(after.basePitch, before.basePitch, 0, 200, "base");
        expectRangeEqual(after.deltaPitch, before.deltaPitch, 0, 200, "delta");
        expectRangeEqual(after.baseF0, before.baseF0, 0, 200, "base F0");
    }
}

// Indices are used instead of pointers because each case edits two copies of the take, and the
// drag rebuild needs pointers into its own copy.
struct DragCase
{
    const char* name;
    std::vector<size_t> dragged; // indices into the take's notes
};

TEST(PitchCurveProcessorTest, DragRebuildAgreesWithTheFullRebuildWhereItRefreshes)
{
    Project take = makeTake(42, 30);
    PitchCurveProcessor::rebuildBaseFromNotes(take);
    std::vector<size_t> everyNote(take.notes.size());
    std::vector<size_t> sung;
    for (size_t i = 0; i < everyNote.size(); ++i)
    {
        everyNote[i] = i;
        if (!take.notes[i].rest)
            sung.push_back(i);
    }
    // With more than 10 sung notes, the first, middle and last cases are sure to be different
    // notes.
    ASSERT_GT(sung.size(), 10u);

    const std::vector<DragCase> cases = {
        { "first note", { sung.front() } },
        { "middle note", { sung[sung.size() / 2] } },
        { "last note", { sung.back() } },
        { "contiguous run", { 8, 9, 10, 11, 12 } },
        { "select all", everyNote },
    };
    for (const auto& c : cases)
    {
        Project full = take;
        Project drag = take;
        for (const size_t i : c.dragged)
        {
            full.notes[i].midiNote += 2.5f;
            drag.notes[i].midiNote += 2.5f;
        }
        std::vector<Note*> notes;
        // Collects the span from the earliest start to the latest end of the dragged notes that
        // are not rests. Rests are still passed to the rebuild but do not widen the span; the
        // assertion below fails if a case holds nothing but rests.
        int lo = 1 << 30;
        int hi = 0;
        for (const size_t i : c.dragged)
        {
            notes.push_back(&drag.notes[i]);
            if (!drag.notes[i].rest)
            {
                lo = std::min(lo, static_cast<int>(drag.notes[i].startFrame));
                hi = std::max(hi, static_cast<int>(drag.notes[i].endFrame));
            }
        }
        ASSERT_LT(lo, hi) << c.name;
        PitchCurveProcessor::rebuildBaseFromNotes(full);
        PitchCurveProcessor::rebuildBaseFromNotesForDrag(drag, notes);

        const auto& before = take.audioData;
        const auto& expected = full.audioData;
        const auto& actual = drag.audioData;
        const int n = static_cast<int>(expected.basePitch.size());
        SCOPED_TRACE(c.name);
        // The base is regenerated over the whole take, because moving a note also changes the
        // transitions around it. Delta and base F0 are refreshed only in lo..hi.
        EXPECT_EQ(actual.basePitch, expected.basePitch);
        ASSERT_EQ(actual.deltaPitch.size(), expected.deltaPitch.size());
        ASSERT_EQ(actual.f0.size(), before.f0.size());
        expectRangeEqual(actual.deltaPitch, expected.deltaPitch, lo, hi, "delta");
        expectRangeEqual(actual.baseF0, expected.baseF0, lo, hi, "base F0");
        // F0 is refreshed 60 frames beyond the span on both sides, clamped to the curve: a span of
        // 100..150 refreshes 40..210, end excluded.
        const int from = std::max(lo - 60, 0);
        const int to = std::min(hi + 60, n);
        expectRangeEqual(actual.f0, expected.f0, from, to, "F0");

        // Outside the refreshed frames nothing moves, even where the base did.
        expectRangeEqual(actual.deltaPitch, before.deltaPitch, 0, lo, "delta before");
        expectRangeEqual(actual.deltaPitch, before.deltaPitch, hi, n, "delta after");
        expectRangeEqual(actual.baseF0, before.baseF0, 0, lo, "base F0 before");
        expectRangeEqual(actual.baseF0, before.baseF0, hi, n, "base F0 after");
        expectRangeEqual(actual.f0, before.f0, 0, from, "F0 before");
        expectRangeEqual(actual.f0, before.f0, to, n, "F0 after");
    }
}

TEST(PitchCurveProcessorTest, DragRebuildRefreshesTheF0SixtyFramesAroundTheNotes)
{
    // The base glides around frame 90, midway between the first note's end and the dragged note's
    // start; the F0 there follows only when it lies within 60 frames of the dragged note.
    struct Case
    {
        int firstEnd, draggedStart;
        bool refreshed;
    };
    // In the first case the refresh starts at 140 - 60 = 80, so frame 90 follows the new base. In
    // the second it starts at 160 - 60 = 100, so frame 90 keeps its old F0 although its base has
    // moved.
    for (const auto& c : std::vector<Case> { { 40, 140, true }, { 20, 160, false } })
    {
        Project project = projectWithFrames(260);
        addNote(project, 0, c.firstEnd, 60, Curve(static_cast<size_t>(c.firstEnd), 0.25f));
        addNote(project, c.draggedStart, c.draggedStart + 40, 62, Curve(40, -0.25f));
        PitchCurveProcessor::rebuildBaseFromNotes(project);
        const auto before = project.audioData;
        project.notes[1].midiNote = 67;
        PitchCurveProcessor::rebuildBaseFromNotesForDrag(project, { &project.notes[1] });

        const auto& a = project.audioData;
        ASSERT_NE(a.basePitch[90], before.basePitch[90]);
        if (c.refreshed)
            EXPECT_EQ(a.f0[90], hz(a.basePitch[90] + a.deltaPitch[90])) << c.draggedStart;
        else
            EXPECT_EQ(a.f0[90], before.f0[90]) << c.draggedStart;
        // This frame lies in the gap, where the delta is 0, so the base alone gives its F0. It is
        // the first refreshed frame; the one before it must keep its old value, which pins the
        // margin to exactly 60.
        EXPECT_EQ(a.f0[c.draggedStart - 60], hz(a.basePitch[static_cast<size_t>(c.draggedStart - 60)]));
        EXPECT_EQ(a.f0[c.draggedStart - 61], before.f0[static_cast<size_t>(c.draggedStart - 61)]);
    }
}

TEST(PitchCurveProcessorTest, DragRebuildRewritesTheDraggedNotesOnly)
{
    Project project = projectWithFrames(120);
    Note& a = addNote(project, 10, 20, 60, Curve(10, 0.5f));
    addNote(project, 30, 40, 62, Curve(10, 0.5f));        // between the dragged ones, not re-applied
    Note& c = addNote(project, 50, 60, 64, Curve(10, 0.5f));
    PitchCurveProcessor::rebuildBaseFromNotes(project);
    // Frame 25 lies between the two dragged notes, so it is inside their overall span but under
    // neither. It must survive, which means delta is rewritten note by note and not cleared across
    // the span.
    project.audioData.deltaPitch[25] = 0.2f; // the voice's own between the notes
    project.audioData.deltaPitch[65] = -0.3f;
    project.audioData.deltaPitch[12] = 9.0f; // stale under a dragged note

    // Null entries in the list are skipped.
    PitchCurveProcessor::rebuildBaseFromNotesForDrag(project, { &a, nullptr, &c });
    const auto& delta = project.audioData.deltaPitch;
    EXPECT_EQ(delta[12], 0.5f);
    EXPECT_EQ(delta[15], 0.5f);
    EXPECT_EQ(delta[25], 0.2f);
    EXPECT_EQ(delta[35], 0.5f) << "a note the drag did not move keeps its curve";
    EXPECT_EQ(delta[55], 0.5f);
    EXPECT_EQ(delta[65], -0.3f);

    // A list without a usable note regenerates the base but refreshes no frame.
    Project untouched = projectWithFrames(50);
    Note& only = addNote(untouched, 5, 15, 60, Curve(10, 0.25f));
    PitchCurveProcessor::rebuildBaseFromNotes(untouched);
    only.midiNote = 70;
    const auto stale = untouched.audioData;
    PitchCurveProcessor::rebuildBaseFromNotesForDrag(untouched, { nullptr });
    // A single note gives a flat base, so all 50 frames move to 70 at once, while delta, F0 and
    // base F0 keep their values from before the edit.
    EXPECT_EQ(untouched.audioData.basePitch, Curve(50, 70.0f));
    EXPECT_EQ(untouched.audioData.deltaPitch, stale.deltaPitch);
    EXPECT_EQ(untouched.audioData.f0, stale.f0);
    EXPECT_EQ(untouched.audioData.baseF0, stale.baseF0);
}

TEST(PitchCurveProcessorTest, DeltaRebuildForToolEditsMatchesTheFullRebuild)
{
    Project take = makeTake(7, 25);
    PitchCurveProcessor::rebuildBaseFromNotes(take);
    // Picks a sung note with at least one sung note before it. Neither loop checks for the end of
    // the list, so a different seed or note count must still leave a sung note at or after the
    // position reached.
    size_t target = 0;
    while (take.notes[target].rest)
        ++target;
    target += 5;
    while (take.notes[target].rest)
        ++target;

    Project full = take;
    Project partial = take;
    for (Project* p : { &full, &partial })
    {
        Note& note = p->notes[target];
        note.tiltLeft = 0.8f;
        note.varianceScale = 0.4f;
        note.smoothRightFrames = 4;
        note.deltaOffset = 0.3f;
    }
    PitchCurveProcessor::rebuildBaseFromNotes(full);
    // Rebuilding one note can match the full rebuild over the entire delta curve because smoothing
    // pulls towards a neighbour's value before that neighbour's own tools, so editing this note
    // leaves the others' deltas unchanged.
    PitchCurveProcessor::rebuildDeltaForNotes(partial, { &partial.notes[target], nullptr });

    const Note& edited = partial.notes[target];
    const int n = static_cast<int>(take.audioData.basePitch.size());
    EXPECT_EQ(partial.audioData.deltaPitch, full.audioData.deltaPitch);
    // The tilt also lowers the note's base segment, but that waits for the full rebuild: here the
    // F0 is recomposed from the old base and the new delta.
    for (int i = edited.startFrame; i < edited.endFrame; ++i)
        EXPECT_EQ(partial.audioData.f0[static_cast<size_t>(i)],
                  hz(partial.audioData.basePitch[static_cast<size_t>(i)] + partial.audioData.deltaPitch[static_cast<size_t>(i)]))
            << i;
    // F0 changes only between the note's start and end; unlike the drag rebuild there is no
    // 60-frame margin, since the base has not moved.
    expectRangeEqual(partial.audioData.f0, take.audioData.f0, 0, edited.startFrame, "F0 before");
    expectRangeEqual(partial.audioData.f0, take.audioData.f0, edited.endFrame, n, "F0 after");
    EXPECT_EQ(partial.audioData.basePitch, take.audioData.basePitch);
    EXPECT_EQ(partial.audioData.baseF0, take.audioData.baseF0);
}

TEST(PitchCurveProcessorTest, DeltaRebuildLeavesSkippedNotesAndEmptyInputsAlone)
{
    Project project = projectWithFrames(40);
    Note& a = addNote(project, 5, 10, 60, Curve(5, 0.5f));
    Note& bare = addNote(project, 20, 30, 60);     // no curve: skipped, F0 span not widened
    PitchCurveProcessor::rebuildBaseFromNotes(project);
    // Marker values that no rebuild here would produce, so any frame still holding 1 in F0 or 2 in
    // delta was not written.
    project.audioData.f0.assign(40, 1.0f);
    project.audioData.deltaPitch.assign(40, 2.0f);

    PitchCurveProcessor::rebuildDeltaForNotes(project, {});
    EXPECT_EQ(project.audioData.deltaPitch, Curve(40, 2.0f));

    PitchCurveProcessor::rebuildDeltaForNotes(project, { &a, &bare });
    const auto& audio = project.audioData;
    EXPECT_EQ(audio.deltaPitch[7], 0.5f);
    EXPECT_EQ(audio.deltaPitch[25], 2.0f);
    EXPECT_EQ(audio.f0[7], hz(audio.basePitch[7] + 0.5f));
    EXPECT_EQ(audio.f0[4], 1.0f);
    // Frame 15 lies between the two notes. Had the skipped note widened the refreshed span from
    // 5..10 to 5..30, this frame would have been recomposed.
    EXPECT_EQ(audio.f0[15], 1.0f);
    EXPECT_EQ(audio.f0[25], 1.0f);

    // A delta curve shorter than the mel frame count is written only within its length.
    project.audioData.deltaPitch.assign(8, 2.0f);
    PitchCurveProcessor::rebuildDeltaForNotes(project, { &a });
    // The note covers frames 5 to 9 but the curve ends at 7, so three values are written and the
    // curve is not extended.
    EXPECT_EQ(project.audioData.deltaPitch, (Curve { 2, 2, 2, 2, 2, 0.5f, 0.5f, 0.5f }));
}

TEST(PitchCurveProcessorTest, ComposeF0)
{
    Project project;
    auto& a = project.audioData;
    // The result has the length of the base curve, so an empty base gives an empty F0.
    EXPECT_TRUE(PitchCurveProcessor::composeF0(project, true, 0).empty());

    a.basePitch = { 69, 69, 60, 57 };
    a.deltaPitch = { 0, 12, 0.5f };
    a.voicedMask = { true, false };
    const auto voiced = PitchCurveProcessor::composeF0(project, true, 0);
    // The delta has 3 values for 4 frames, and the missing one counts as 0, giving hz(57). Frame 1
    // is unvoiced and becomes 0. Frames 2 and 3 lie past the end of the mask and count as voiced
    // here, the opposite of interpolateWithUvMask.
    EXPECT_EQ(voiced, (Curve { hz(69), 0, hz(60.5f), hz(57) }));
    EXPECT_NEAR(voiced[0], 440.0f, 1e-3f);

    const auto all = PitchCurveProcessor::composeF0(project, false, 12);
    // With the mask switched off, frame 1 gets its pitch back, and the last argument is added in
    // semitones to every frame: 69 + 12 = 81 for the first, and 69 + 12 + 12 = 93 for the second.
    EXPECT_EQ(all, (Curve { hz(81), hz(69 + 12.0f + 12.0f), hz(72 + 0.5f), hz(69) }));

    PitchCurveProcessor::composeF0InPlace(project, true, 0);
    EXPECT_EQ(a.f0, voiced);
}
} // namespace

/*
 * Builds small projects and compares the composed waveform, mostly bit for bit, with values worked
 * out independently here. Composing starts from the notes' source and timeline spans, copies or
 * resamples the recording into place, then blends synthesized clips over it with fades and
 * junctions. The helpers supply recordings and clips whose values reveal where each sample came
 * from. Later tests compose partial ranges and compare them with a whole composition, so they
 * depend on the earlier ones for whether the whole result is right. Note spans are in frames,
 * while buffers, clips and ranges are in samples.
 */
#include "model/Project.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace
{
// Samples per frame: frame 10 begins at sample 5120. The expected positions hold only while the
// composition uses the same hop.
constexpr int kHop = 512;

// A recording whose every sample is distinguishable: sample i holds i / 1e6.
Project projectWithRecording(int samples, int channels = 1)
{
    Project p;
    // The recording is mono whatever `channels` says, so a test with two output channels also
    // checks that both receive the same source. At the lengths used here a step of 1e-6 is well
    // above float spacing, so a copy shifted by one sample fails an exact comparison.
    p.audioData.originalWaveform.setSize(1, samples);
    for (int i = 0; i < samples; ++i)
        p.audioData.originalWaveform.setSample(0, i, static_cast<float>(i) * 1.0e-6f);
    p.audioData.waveform.setSize(channels, samples);
    p.audioData.waveform.clear();
    return p;
}

// A silent recording, so a composed clip of ones shows its blend weights directly.
Project silentProject(int frames)
{
    Project p;
    p.audioData.originalWaveform.setSize(1, frames * kHop);
    p.audioData.originalWaveform.clear();
    p.audioData.waveform.setSize(1, frames * kHop);
    p.audioData.waveform.clear();
    return p;
}

// The clip covers `preroll` samples before the note, the note itself, and `extra` samples after
// it: a note of 8 frames with a preroll of 64 gets 4160 samples. Callers finish with the returned
// reference before adding another note, so nothing depends on whether adding moves the stored
// notes.
Note& addClipNote(Project& p, int start, int end, float value, int preroll = 0, int extra = 0)
{
    Note& n = p.addNote(Note(start, end, 60.0f));
    n.synthPreroll = preroll;
    n.synthWaveform.assign(static_cast<std::size_t>((end - start) * kHop + preroll + extra), value);
    return n;
}

// The fade weight g²(3 − 2g) runs from 0 to 1 and is level at both ends; g = 0.5 gives 0.25 × 2 =
// 0.5. Results are compared exactly, so keep the grouping: another order of multiplication may
// round differently.
float smoothstep(float g)
{
    return (g * g) * std::fma(g, -2.0f, 3.0f);
}

float sample(const Project& p, int i, int ch = 0)
{
    return p.audioData.waveform.getSample(ch, i);
}
} // namespace

TEST(WaveformComposition, OnlyRestsGiveTheRecordingAndZeroBeyondIt)
{
    Project p = projectWithRecording(3 * kHop);
    // Longer than the recording and filled with 7, so a sample that is left unwritten fails one of
    // the two loops below.
    p.audioData.waveform.setSize(1, 5 * kHop);
    for (int i = 0; i < 5 * kHop; ++i)
        p.audioData.waveform.setSample(0, i, 7.0f);
    Note& rest = p.addNote(Note(0, 2, 0.0f));
    rest.rest = true;
    rest.synthWaveform.assign(1024, 3.0f); // a rest's clip is never laid

    p.composeGlobalWaveform();
    ASSERT_EQ(p.audioData.waveform.getNumSamples(), 5 * kHop);
    for (int i = 0; i < 3 * kHop; ++i)
        ASSERT_EQ(sample(p, i), p.audioData.originalWaveform.getSample(0, i)) << i;
    for (int i = 3 * kHop; i < 5 * kHop; ++i)
        ASSERT_EQ(sample(p, i), 0.0f) << i;
}

TEST(WaveformComposition, NoteInPlaceReproducesTheRecording)
{
    Project p = projectWithRecording(300 * kHop, 2);
    // Source and timeline spans are equal here, so the ratio is 1 and exact equality is demanded:
    // even a rounding error from interpolation would fail.
    p.addNote(Note(100, 200, 60.0f));
    p.composeGlobalWaveform();
    ASSERT_EQ(p.audioData.waveform.getNumSamples(), 300 * kHop);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 300 * kHop; ++i)
            ASSERT_EQ(sample(p, i, ch), p.audioData.originalWaveform.getSample(0, i)) << ch << ":" << i;
}

TEST(WaveformComposition, StretchedNoteIsResampledAndGapsKeepTheirLength)
{
    const int lorig = 40 * kHop;
    Project p = projectWithRecording(lorig);
    Note& n = p.addNote(Note(10, 20, 60.0f)); // source 10..20
    // Setting these fields after construction moves the note on the timeline only. Its source span
    // stays at 10..20, which is what makes it stretched rather than merely longer.
    n.startFrame = 10;
    n.endFrame = 30; // twice as long on the timeline
    p.addNote(Note(25, 30, 62.0f)).startFrame = 35; // source 25..30 ...
    p.notes[1].endFrame = 40;                        // ... now at 35..40

    p.composeGlobalWaveform();
    // D = max(Lorig, last end, last end + tail) = 40 + 10 frames.
    ASSERT_EQ(p.audioData.waveform.getNumSamples(), 50 * kHop);
    const auto& src = p.audioData.originalWaveform;

    // The stretched span: independent linear interpolation over (sl - 1) / (dl - 1).
    const int sl = 10 * kHop, dl = 20 * kHop, s0 = 10 * kHop, d0 = 10 * kHop;
    // The ratio maps the first target sample to the first source sample and the last to the last:
    // 5119 / 10239 ≈ 0.49995, slightly under one half. For j = 777 the position is about 388.46,
    // so the result lies 46% of the way from source sample 388 to 389 of the span.
    const double r = static_cast<double>(sl - 1) / static_cast<double>(dl - 1);
    for (int j : { 0, 1, 2, 777, 5000, dl - 2, dl - 1 })
    {
        const double pos = r * j;
        const int i = static_cast<int>(pos);
        const double a = src.getSample(0, s0 + std::min(i, sl - 1));
        // At the last target sample i + 1 can be one past the span, so it is held at the span's
        // last sample instead of reading from the gap that follows.
        const double b = src.getSample(0, s0 + std::min(i + 1, sl - 1));
        // The tolerance is about one float step at these values (0.005 to 0.01) and a thousandth
        // of the difference between neighbouring recording samples, so it admits rounding but no
        // misplacement.
        EXPECT_NEAR(sample(p, d0 + j), a + (pos - i) * (b - a), 1e-9) << j;
    }
    EXPECT_EQ(sample(p, d0), src.getSample(0, s0));
    EXPECT_EQ(sample(p, d0 + dl - 1), src.getSample(0, s0 + sl - 1));

    // The gap between the notes (source 20..25, target 30..35) keeps its length: a plain copy.
    for (int k = 0; k < 5 * kHop; k += 97)
        ASSERT_EQ(sample(p, 30 * kHop + k), src.getSample(0, 20 * kHop + k)) << k;
    // Tail after the last note keeps its length: source 30..40 at 40..50.
    for (int k = 0; k < 10 * kHop; k += 101)
        ASSERT_EQ(sample(p, 40 * kHop + k), src.getSample(0, 30 * kHop + k)) << k;
    // Lead-in (source 0..10 at 0..10) is a plain copy.
    EXPECT_EQ(sample(p, 5 * kHop + 3), src.getSample(0, 5 * kHop + 3));
}

TEST(WaveformComposition, LoneClipFadesWithAQuarterOfItsLengthAtMost512)
{
    const struct
    {
        int frames, fade;
    } cases[] = { { 8, 512 }, { 1, 128 }, { 2, 256 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.frames);
        Project p = silentProject(40);
        addClipNote(p, 10, 10 + c.frames, 1.0f);
        p.composeGlobalWaveform();

        const int t0 = 10 * kHop, n = c.frames * kHop;
        const float inv = 1.0f / static_cast<float>(c.fade);
        for (int k = 0; k < n; ++k)
        {
            float w = 1.0f;
            // The two ramps mirror each other: weight 0 falls on the first and on the last sample.
            // With a fade of 128 in 512 samples, k = 127 and k = 384 both get smoothstep(127 /
            // 128), and everything between them is 1.
            if (k < c.fade)
                w = smoothstep(static_cast<float>(k) * inv);
            else if (k >= n - c.fade)
                w = smoothstep(static_cast<float>(n - 1 - k) * inv);
            ASSERT_EQ(sample(p, t0 + k), w) << k; // 0 + w × (1 − 0), fused
        }
        EXPECT_EQ(sample(p, t0 - 1), 0.0f);
        EXPECT_EQ(sample(p, t0 + n), 0.0f);
        EXPECT_EQ(sample(p, t0), 0.0f);
        EXPECT_EQ(sample(p, t0 + c.fade), 1.0f);
        // Full weight is reached exactly at the fade length. A ramp divided by fade − 1 would
        // arrive one sample early and fail here.
        EXPECT_LT(sample(p, t0 + c.fade - 1), 1.0f);
    }
}

TEST(WaveformComposition, ClipBlendsOverRecordingWithPreroll)
{
    Project p = projectWithRecording(20 * kHop);
    Note& n = addClipNote(p, 4, 12, 0.0f, 100);
    auto& clip = n.synthWaveform.edit();
    // The clip's sample 100 belongs at the note's first sample. The 99s before it make an offset
    // error stand out at once.
    for (std::size_t i = 0; i < clip.size(); ++i)
        clip[i] = i < 100 ? 99.0f : 0.5f; // the preroll part must not appear
    p.composeGlobalWaveform();

    // Ten samples in, g = 10 / 512 and the weight is about 0.00113. The recording holds 0.002058
    // here, so the blend gives about 0.00262.
    const int t = 4 * kHop + 10; // inside the fade-in
    const float w = smoothstep(10.0f * (1.0f / 512.0f));
    const float rec = p.audioData.originalWaveform.getSample(0, t);
    // The fused form rounds once. A separate multiply and add could differ in the last bit, which
    // this exact comparison would reject.
    EXPECT_EQ(sample(p, t), std::fma(w, 0.5f - rec, rec));
    // Frame 8 is 2048 samples from either end of the note, beyond both fades, so the recording no
    // longer contributes.
    EXPECT_EQ(sample(p, 8 * kHop), 0.5f);
    EXPECT_EQ(sample(p, 4 * kHop), p.audioData.originalWaveform.getSample(0, 4 * kHop)); // weight 0
}

TEST(WaveformComposition, NeighbouringClipsGetShortFadesAndACrossfade)
{
    const struct
    {
        const char* label;
        int secondStart;
        bool close;
    } cases[] = { { "touching", 18, true }, { "one frame apart", 19, true }, { "two frames apart", 20, false } };
    // The first note ends at frame 18, so the gaps are 0, 512 and 1024 samples. A gap of up to one
    // frame counts as close; two frames leave each clip with its ordinary fades.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        Project p = silentProject(60);
        addClipNote(p, 10, 18, 1.0f, 0, 64);   // clip runs 64 samples past its note
        addClipNote(p, c.secondStart, c.secondStart + 8, 2.0f, 64); // and 64 before
        p.composeGlobalWaveform();

        const int end1 = 18 * kHop, start2 = c.secondStart * kHop, n = 8 * kHop;
        const int facing = c.close ? 64 : 512;
        // Outer edges always fade over 512 samples.
        EXPECT_EQ(sample(p, 10 * kHop + 300), smoothstep(300.0f / 512.0f));
        EXPECT_EQ(sample(p, 10 * kHop + 512), 1.0f);
        EXPECT_EQ(sample(p, start2 + n - 1 - 300), 2.0f * smoothstep(300.0f * (1.0f / 512.0f)));

        if (c.close)
        {
            // The junction overwrites the facing fades: a 128-sample smoothstep from clip 1 to clip 2.
            for (int j = 0; j < 128; ++j)
            {
                // The ramp is centred on the end of the first note: j = 0 gives 1.0, and j = 64
                // gives x = 0.5, w = 0.5 and the value 1.5. Both close cases expect this same
                // ramp, even when the second note starts a frame later.
                const float x = static_cast<float>(j) / 128.0f;
                const float w = (x * x) * (3.0f - static_cast<float>(j) / 64.0f);
                ASSERT_EQ(sample(p, end1 - 64 + j), 1.0f + w * (2.0f - 1.0f)) << j;
            }
            // Beyond the junction the facing fades are 64 samples long.
            EXPECT_EQ(sample(p, end1 - 65), smoothstep(64.0f * (1.0f / 64.0f)));
            // A 512-sample fade would already be down to about 0.34 here, so the 1.0 proves that
            // the facing fade is short.
            EXPECT_EQ(sample(p, end1 - 200), 1.0f);
            if (c.secondStart == 19)
            {
                EXPECT_EQ(sample(p, start2 + 100), 2.0f);
                EXPECT_EQ(sample(p, start2 + 63), 2.0f * smoothstep(63.0f / 64.0f));
                // The junction has climbed almost to 2 by the sample before this one. The second
                // note's own 64-sample fade-in starts 448 samples later.
                EXPECT_EQ(sample(p, end1 + 64), 0.0f); // silence between the two notes after the junction
            }
        }
        else
        {
            // The last sample of the note has weight 0, so the distance is counted from `end1 -
            // 1`, not from `end1`.
            EXPECT_EQ(sample(p, end1 - 1 - 100), smoothstep(100.0f * (1.0f / static_cast<float>(facing))));
            EXPECT_EQ(sample(p, start2 + 100), 2.0f * smoothstep(100.0f * (1.0f / 512.0f)));
            // The first clip holds 64 samples past its note, but without a junction they must not
            // be heard.
            EXPECT_EQ(sample(p, end1 + 10), 0.0f);
        }
    }
}

TEST(WaveformComposition, RecomposeNeedsANonRestClip)
{
    Project p = projectWithRecording(4 * kHop);
    for (int i = 0; i < 4 * kHop; ++i)
        p.audioData.waveform.setSample(0, i, -5.0f);
    p.addNote(Note(0, 2, 60.0f));
    Note& rest = p.addNote(Note(2, 4, 0.0f));
    rest.rest = true;
    rest.synthWaveform.assign(1024, 1.0f);

    // The only clip belongs to a rest and the sung note has none, so this call must leave the -5
    // markers in place.
    p.recomposeFromSynthIfPresent();
    EXPECT_EQ(sample(p, 100), -5.0f);

    addClipNote(p, 0, 1, 0.25f);
    p.recomposeFromSynthIfPresent();
    // A one-frame clip fades over 128 samples, so samples 128 to 383 carry its plain value.
    EXPECT_EQ(sample(p, 300), 0.25f);
    // This sample lies in the rest, past the new clip. Finding the recording instead of -5 shows
    // that the whole waveform was composed, not just the clip's span.
    EXPECT_EQ(sample(p, 1500), p.audioData.originalWaveform.getSample(0, 1500));
}

TEST(WaveformComposition, LongerWaveformKeepsItsLengthAndGrowsOnlyWhenNeeded)
{
    Project p = projectWithRecording(10 * kHop);
    p.audioData.waveform.setSize(1, 30 * kHop);
    p.audioData.waveform.clear();
    p.addNote(Note(2, 5, 60.0f));
    p.composeGlobalWaveform();
    EXPECT_EQ(p.audioData.waveform.getNumSamples(), 30 * kHop);
    EXPECT_EQ(sample(p, 10 * kHop - 1), p.audioData.originalWaveform.getSample(0, 10 * kHop - 1));
    EXPECT_EQ(sample(p, 10 * kHop), 0.0f);

    // A clip reaching past the recording grows the buffer to hold it.
    Project q = projectWithRecording(10 * kHop, 2);
    addClipNote(q, 8, 10, 1.0f, 0, 3000);
    q.composeGlobalWaveform();
    // The length follows the clip's end rather than the note's: 5120 + 3000 = 8120 samples. The
    // channel count must survive the growth.
    EXPECT_EQ(q.audioData.waveform.getNumSamples(), 8 * kHop + 2 * kHop + 3000);
    EXPECT_EQ(q.audioData.waveform.getNumChannels(), 2);
    EXPECT_EQ(sample(q, 9 * kHop, 1), 1.0f);
}

TEST(WaveformComposition, NothingToComposeLeavesTheWaveformAlone)
{
    Project noRecording;
    noRecording.audioData.waveform.setSize(1, 100);
    noRecording.audioData.waveform.clear();
    // A marker that would be lost if an absent recording were treated as silence and composed.
    noRecording.audioData.waveform.setSample(0, 5, 3.0f);
    noRecording.addNote(Note(0, 1, 60.0f));
    noRecording.composeGlobalWaveform();
    EXPECT_EQ(noRecording.audioData.waveform.getSample(0, 5), 3.0f);

    Project noChannels = projectWithRecording(1000);
    noChannels.audioData.waveform.setSize(0, 0);
    noChannels.composeGlobalWaveform();
    EXPECT_EQ(noChannels.audioData.waveform.getNumChannels(), 0);
}

// Notes from edits or files can lie outside the audio; every read and write must stay in bounds
// (this test is meant to run under AddressSanitizer too).
TEST(WaveformComposition, SpansOutsideTheAudioAreClippedSafely)
{
    const struct
    {
        const char* label;
        int srcStart, srcEnd, start, end, clipSamples, preroll;
    } cases[] = {
        { "negative timeline start", 0, 4, -3, 1, 4 * kHop, 0 },
        { "negative source start", -2, 3, 0, 5, 0, 0 },
        { "source beyond the recording", 18, 30, 18, 30, 0, 0 },
        { "source wholly after the recording", 40, 45, 2, 7, 0, 0 },
        { "clip shorter than the note", 2, 6, 2, 6, 100, 0 },
        { "preroll larger than the clip", 2, 6, 2, 6, 200, 5000 },
        { "negative preroll", 2, 6, 2, 6, 4 * kHop, -700 },
        { "clip on a note before the audio", -10, -6, -10, -6, 4 * kHop, 0 },
        { "inverted note", 6, 2, 6, 2, 3000, 0 },
        { "one-sample clip on a squeezed note", 0, 20, 0, 1, 1, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        Project p = projectWithRecording(20 * kHop);
        Note n(c.start, c.end, 60.0f);
        n.srcStartFrame = c.srcStart;
        n.srcEndFrame = c.srcEnd;
        // Zero clip samples leaves the note without a clip, so those rows exercise only the
        // placing of the recording.
        n.synthWaveform.assign(static_cast<std::size_t>(c.clipSamples), 0.5f);
        n.synthPreroll = c.preroll;
        p.addNote(n);
        addClipNote(p, 12, 14, 0.25f, 300); // a neighbour so junctions are exercised too

        p.composeGlobalWaveform();
        const auto& w = p.audioData.waveform;
        ASSERT_GE(w.getNumSamples(), 20 * kHop);
        // Reads outside the buffers are left to the sanitizer; this loop catches arithmetic
        // damage, such as a division by a zero length that spreads infinities or NaNs.
        for (int i = 0; i < w.getNumSamples(); ++i)
            ASSERT_TRUE(std::isfinite(w.getSample(0, i))) << i;
    }
}

// Frame numbers from a damaged file can make sample positions exceed 32 bits; the composition must
// neither overflow nor try to allocate such a buffer.
TEST(WaveformComposition, NoteFarBeyondAnyBufferLeavesTheWaveformUnchanged)
{
    Project p = projectWithRecording(4 * kHop);
    // The recording holds 7e-6 at this sample, so 0.5 surviving shows that the composition gave up
    // before writing anything, not that it skipped only the distant note.
    p.audioData.waveform.setSample(0, 7, 0.5f);
    // The clip is sized while the note still spans one frame, so it stays at 512 samples; only the
    // position becomes extreme.
    Note& far = addClipNote(p, 0, 1, 1.0f);
    far.startFrame = 5000000; // 5e6 × 512 samples > INT_MAX
    far.endFrame = 5000001;
    p.composeGlobalWaveform();
    EXPECT_EQ(p.audioData.waveform.getNumSamples(), 4 * kHop);
    EXPECT_EQ(sample(p, 7), 0.5f);
}

namespace
{
// A note moved or stretched from [srcStart, srcEnd) to [start, end); clipValue 0: no clip, else
// a clip of that value (rising slightly, so misplaced samples show) with a 200-sample preroll.
struct NoteLayout
{
    int srcStart, srcEnd, start, end, clipValue;
};

template <size_t N>
void addLaidOutNotes(Project& p, const NoteLayout (&layout)[N])
{
    for (const auto& l : layout)
    {
        Note n(l.start, l.end, 60.0f);
        n.srcStartFrame = l.srcStart;
        n.srcEndFrame = l.srcEnd;
        if (l.clipValue != 0)
        {
            n.synthPreroll = 200;
            auto& clip = n.synthWaveform.edit();
            // The size follows the timeline span, not the source: a note taken from 30..40 and
            // placed at 36..44 gets 8 × 512 + 400 = 4496 samples, 200 of them on each side. The
            // rise over a clip stays well below 1, so samples of clips 1 and 2 cannot be mistaken
            // for each other.
            clip.resize(static_cast<std::size_t>((l.end - l.start) * kHop + 400));
            for (std::size_t i = 0; i < clip.size(); ++i)
                clip[i] = static_cast<float>(l.clipValue) + static_cast<float>(i) * 1.0e-5f;
        }
        p.addNote(std::move(n));
    }
    // Callers receive a project that is already composed and can use its waveform as the
    // reference.
    p.composeGlobalWaveform();
}

// A take with moved, stretched and neighbouring notes, some holding clips of distinct values.
Project layeredProject()
{
    Project p = projectWithRecording(120 * kHop, 2);
    // The order matters, because a later test picks these notes by index. Notes 0 and 1 touch and
    // notes 5 and 6 are one frame apart, which gives two junctions. Notes 2, 4 and 7 have no clip,
    // and note 2 is stretched from 11 frames to 16.
    const NoteLayout layout[] = { { 2, 10, 2, 10, 1 },   { 10, 18, 10, 18, 2 },  { 19, 30, 20, 36, 0 }, { 30, 40, 36, 44, 3 },
                   { 45, 50, 45, 50, 0 }, { 52, 60, 51, 60, 4 }, { 61, 70, 61, 66, 5 }, { 80, 90, 80, 90, 0 },
                   { 91, 99, 91, 99, 6 } };
    addLaidOutNotes(p, layout);
    return p;
}

bool sameSamples(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    // Sizes are compared first so that the byte comparison cannot run past the shorter buffer.
    // Comparing bytes is stricter than `==` for zeros: 0.0 and -0.0 count as different.
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;
    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        if (std::memcmp(a.getReadPointer(ch), b.getReadPointer(ch), sizeof(float) * static_cast<std::size_t>(a.getNumSamples())) != 0)
            return false;
    return true;
}
} // namespace

TEST(WaveformComposition, SpanFormWritesExactlyTheFullCompositionInsideAndNothingOutside)
{
    const Project reference = layeredProject();
    const int length = reference.audioData.waveform.getNumSamples();
    const struct
    {
        // The spans cut through fades, the junction at frame 10 and the stretched note from frame
        // 20. The last two reach past one end of the waveform and must be clipped to it.
        int64_t start, end;
    } spans[] = { { 0, length }, { 0, 1 }, { 17 * kHop - 100, 21 * kHop + 3 }, { 9 * kHop, 12 * kHop },
                  { 35 * kHop, 70 * kHop }, { length - 5, length + 1000 }, { -300, 200 } };
    for (const auto& s : spans)
    {
        SCOPED_TRACE(juce::String(s.start) + ".." + juce::String(s.end));
        Project p = reference;
        // Neither the recording nor a clip can produce -9, so this value marks the samples that
        // the range form did not write.
        for (int ch = 0; ch < 2; ++ch)
            p.audioData.waveform.fillRange(ch, 0, length, -9.0f);

        const auto written = p.composeGlobalWaveformRange({ s.start, s.end });
        // The returned range is the part really written: a request for -300..200 reports 0..200.
        EXPECT_EQ(written.getStart(), std::max<int64_t>(s.start, 0));
        EXPECT_EQ(written.getEnd(), std::min<int64_t>(s.end, length));
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < length; ++i)
            {
                const float expected = written.contains(i) ? reference.audioData.waveform.getSample(ch, i) : -9.0f;
                ASSERT_EQ(sample(p, i, ch), expected) << ch << ":" << i;
            }
    }
}

TEST(WaveformComposition, ClipChangesRecomposedOverTheirSpanMatchTheFullComposition)
{
    // Each change adds, replaces or drops clips; the neighbours' fades and junctions follow.
    const struct
    {
        const char* label;
        // Indices into the layout of `layeredProject`. Note 2, at 20..36, touches note 3, so
        // giving it a clip also shortens the fade-in of note 3 and adds a junction. The affected
        // samples therefore reach beyond the changed note.
        std::vector<int> notes;
        bool dropClip;
    } changes[] = { { "new clip between two clip notes", { 2 }, false },
                    { "clip dropped beside a junction", { 1 }, true },
                    { "clip replaced", { 5 }, false },
                    { "several at once", { 0, 4, 7 }, false },
                    { "last clip dropped", { 8 }, true } };
    for (const auto& c : changes)
    {
        SCOPED_TRACE(c.label);
        Project incremental = layeredProject();
        std::vector<uint64_t> ids;
        for (int index : c.notes)
            ids.push_back(incremental.notes[static_cast<std::size_t>(index)].id);

        // Taken before the edit, while the old clips still determine which neighbouring fades and
        // junctions are affected. Dropping the clip of note 1 removes its junction with note 0,
        // and the samples of that junction must be composed again.
        auto span = incremental.getCompositionSpanOfNotes(ids);
        for (int index : c.notes)
        {
            Note& n = incremental.notes[static_cast<std::size_t>(index)];
            if (c.dropClip)
            {
                n.synthWaveform.clear();
                n.synthPreroll = 0;
            }
            else
            {
                n.synthPreroll = 100;
                n.synthWaveform.assign(static_cast<std::size_t>((n.endFrame - n.startFrame) * kHop + 200), -0.75f);
            }
        }
        // The span after the edit covers what the new clips influence. Composing only one of the
        // two spans could leave stale samples from the other state.
        span = span.getUnionWith(incremental.getCompositionSpanOfNotes(ids));
        // Copied before the range is composed, so both projects start from the same edited notes
        // and the same outdated waveform.
        Project full = incremental;
        full.composeGlobalWaveform();

        incremental.composeGlobalWaveformRange(span);
        EXPECT_TRUE(sameSamples(incremental.audioData.waveform.toBuffer(), full.audioData.waveform.toBuffer()));
        // Without this bound, a span that covered everything would make the comparison above pass
        // trivially.
        EXPECT_LT(span.getLength(), full.audioData.waveform.getNumSamples());
    }
}

TEST(WaveformComposition, SpanFormComposesWholeWhenTheWaveformMustGrow)
{
    Project p = projectWithRecording(10 * kHop);
    addClipNote(p, 8, 10, 1.0f, 0, 3000);
    const auto written = p.composeGlobalWaveformRange({ 0, 100 });
    // Only 100 samples were requested, but the clip needs 8120 and the buffer has 5120. Callers
    // must therefore go by the returned range rather than the one they asked for.
    EXPECT_EQ(written, juce::Range<int64_t>(0, 10 * kHop + 3000));
    EXPECT_EQ(p.audioData.waveform.getNumSamples(), 10 * kHop + 3000);
    EXPECT_EQ(sample(p, 9 * kHop), 1.0f);
}

// The waveform is composed a block's length at a time: where a span starts moves every piece
// edge, so any span must write what the whole composition wrote. Notes, clips, fades, a junction
// and stretched (resampled) notes lie across the block edges at frames 256 and 512.
TEST(WaveformComposition, ASpanComposedInPiecesMatchesTheWholeWhereverItStarts)
{
    const int64_t block = SampleBlocks::kBlockSize;
    // The layout below is given in frames relative to the block edges, so an edge has to fall on a
    // whole frame for the division to be exact.
    ASSERT_EQ(block % kHop, 0);
    const int edge = static_cast<int>(block / kHop);
    Project reference = projectWithRecording(3 * edge * kHop + 777, 2);
    // The second note carries its clip across the first edge. The fourth crosses the second edge
    // while 18 source frames are squeezed into 12, so interpolation has to continue unchanged from
    // one piece to the next.
    const NoteLayout layout[] = { { edge - 20, edge - 2, edge - 20, edge - 1, 1 }, { edge - 1, edge + 9, edge - 1, edge + 12, 2 },
                   { edge + 12, edge + 30, edge + 14, edge + 40, 0 }, { 2 * edge - 13, 2 * edge + 5, 2 * edge - 9, 2 * edge + 3, 0 },
                   { 2 * edge + 5, 2 * edge + 25, 2 * edge + 4, 2 * edge + 30, 3 } };
    addLaidOutNotes(reference, layout);
    const auto whole = reference.audioData.waveform.toBuffer();
    // Read from the result, because it is longer than the recording: the last note ends 5 frames
    // later than its source does, and the tail after it keeps its length, which adds 2560 samples.
    const int length = whole.getNumSamples();

    for (const int64_t start : { int64_t { 1 }, block - 70, block + 3000, 2 * block - 5000 })
    {
        SCOPED_TRACE(start);
        Project p = reference;
        // Clearing removes the correct samples copied from the reference, which would otherwise
        // hide a piece that was never written.
        p.audioData.waveform.clear();
        ASSERT_EQ(p.composeGlobalWaveformRange({ start, length }), juce::Range<int64_t>(start, length));
        const auto pieces = p.audioData.waveform.toBuffer();
        for (int ch = 0; ch < 2; ++ch)
            for (int i = static_cast<int>(start); i < length; ++i)
                ASSERT_EQ(pieces.getSample(ch, i), whole.getSample(ch, i)) << ch << ":" << i;
    }
}

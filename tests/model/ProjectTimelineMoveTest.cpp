// Moving a project on the host timeline: round trips restore the project exactly, every frame
// stays on the audio it was analysed from, padding is silence, and the pending render range moves.

#include "model/ProjectSerializerTestSupport.h"
#include "model/ProjectTimelineMove.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using serializer_test::expectSameProject;
using serializer_test::RandomProjects;
using Result = ProjectTimelineMove::Result;

// Silence costs no memory: a silent take holds no block.
bool holdsNoBlock(const SampleBlocks& take)
{
    // A missing block reads as zeros, so one non-null pointer in a channel is enough to fail. A
    // take without channels passes.
    for (int ch = 0; ch < take.getNumChannels(); ++ch)
        for (const auto& block : take.blocksOf(ch))
            if (block != nullptr)
                return false;
    return true;
}

// Rounds to the nearest sample, so 0.1 s at 44100 gives 4410. The tests subtract two such absolute
// positions to get the shift they expect from a move.
int64_t samplesAt(double seconds, int rate)
{
    return static_cast<int64_t>(std::round(seconds * rate));
}

// Counts frames of 512 samples, rounded on their own and not derived from samplesAt. One second at
// 44100 is 86.13 frames and gives 86, which is 44032 samples and not 44100.
int64_t framesAt(double seconds, int rate)
{
    return static_cast<int64_t>(std::round(seconds * rate / 512.0));
}

// A random analysed take at offset 0 whose frame indices are all valid (non-negative).
Project randomTake(RandomProjects& random)
{
    // The offset is set to 0 because the callers treat this state as the place to return to. About
    // one in five empty waveforms stays empty, so the round trip also meets takes without audio.
    auto p = random.project();
    p.audioData.timelineOffsetSeconds = 0.0;
    if (random.chance(0.8) && p.audioData.waveform.getNumSamples() == 0)
        random.fillBuffer(p.audioData.waveform, 1, 2000);
    // Moves stop frame indices at 0, so a negative index could not be told apart from 0 after a
    // round trip. The indices are raised here, before the caller copies the project.
    for (auto& range : p.audioData.segmentChunkRanges)
        range.first = std::max(range.first, 0);
    for (auto& chunk : p.audioData.segmentDebugChunks)
        for (auto& event : chunk.events)
            event.attachedStartFrame = std::max(event.attachedStartFrame, 0);
    // The start is drawn up to 100 and the end from 100 on, so the range is never reversed.
    if (random.chance(0.7))
        p.setF0DirtyRange(random.integer(0, 100), random.integer(100, 300));
    return p;
}

TEST(ProjectTimelineMoveTest, MovingAwayAndBackRestoresEveryFieldOfRandomProjects)
{
    RandomProjects random(26);
    for (int round = 0; round < 60; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto original = randomTake(random);
        auto moved = original;
        const double x = random.decimal(0.0, 3.0);
        // In about a fifth of the rounds the second move asks for the place the project is already
        // at, which must not disturb the way back.
        const double y = random.chance(0.2) ? x : random.decimal(0.0, 3.0);
        ProjectTimelineMove::moveTo(moved, x);
        ProjectTimelineMove::moveTo(moved, y);
        // This is the offset randomTake set, so the offset too must match the original again.
        ProjectTimelineMove::moveTo(moved, 0.0);
        expectSameProject(original, moved);
        EXPECT_EQ(moved.getF0DirtyRange(), original.getF0DirtyRange());
    }
}

TEST(ProjectTimelineMoveTest, EveryFrameStaysOnTheAudioItWasAnalysedFromWithinHalfAFrame)
{
    RandomProjects random(7);
    for (int round = 0; round < 40; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto original = randomTake(random);
        // A project without samples gets only its offset stored, which the assertion on the second
        // move rules out, and without channels there is nothing to compare.
        if (original.audioData.waveform.getNumSamples() == 0 || original.audioData.waveform.getNumChannels() == 0)
            continue;
        auto moved = original;
        const double from = random.decimal(0.0, 2.0);
        const double to = random.decimal(0.0, 2.0);
        ProjectTimelineMove::moveTo(moved, from);
        const auto before = moved;
        ASSERT_NE(ProjectTimelineMove::moveTo(moved, to), Result::offsetOnly);

        const int rate = original.audioData.sampleRate;
        // The shift is the difference of two rounded positions, not the rounded difference. At
        // 44100, going from 0.1 s to 0.2 s moves frames by 17 - 9 = 8, although 0.1 s alone rounds
        // to 9. Differences of this kind cancel over a round trip, so no drift builds up.
        const int64_t samples = samplesAt(to, rate) - samplesAt(from, rate);
        const int64_t frames = framesAt(to, rate) - framesAt(from, rate);
        // Audio and frames move apart by no more than the rounding of each.
        EXPECT_LE(std::abs(samplesAt(to, rate) - 512 * framesAt(to, rate)), 256);

        const auto& a = before.audioData.waveform;
        const auto& b = moved.audioData.waveform;
        ASSERT_EQ(b.getNumSamples(), a.getNumSamples() + samples);
        // On a move to the left the first -samples samples are gone, so the comparison starts
        // behind them. They can only be padding, because the earlier move to `from` put at least
        // that many in front. The stride of 97 samples a spread of positions.
        for (int ch = 0; ch < a.getNumChannels(); ++ch)
            for (int i = std::max<int>(0, (int) -samples); i < a.getNumSamples(); i += 97)
                ASSERT_EQ(b.getSample(ch, (int) (i + samples)), a.getSample(ch, i));
        // The index is added as a signed number and only then cast, since frames may be negative.
        // Starting at -frames keeps the sum from dropping below 0.
        for (size_t i = (size_t) std::max<int64_t>(0, -frames); i < before.audioData.f0.size(); ++i)
            ASSERT_EQ(moved.audioData.f0[(size_t) ((int64_t) i + frames)], before.audioData.f0[i]);
        for (size_t n = 0; n < before.notes.size(); ++n)
        {
            // Note frames stop at 0: a start at 3 moved by -8 becomes 0, not -5.
            EXPECT_EQ(moved.notes[n].startFrame, std::max<int64_t>(before.notes[n].startFrame + frames, 0));
            EXPECT_EQ(moved.notes[n].srcEndFrame, std::max<int64_t>(before.notes[n].srcEndFrame + frames, 0));
        }
        // The offset is stored as requested, not snapped to a sample or a frame, hence the exact
        // comparison.
        EXPECT_EQ(moved.audioData.timelineOffsetSeconds, to);
    }
}

TEST(ProjectTimelineMoveTest, OneSecondPrependsSilenceAndEmptyFramesAndMovesNotesAndTheRenderRange)
{
    Project p;
    p.audioData.waveform.setSize(2, 1000);
    p.audioData.waveform.clear();
    // A single marker in the second channel only. It shows where old sample 0 lands and that the
    // channels keep their order.
    p.audioData.waveform.setSample(1, 0, 0.5f);
    p.audioData.melSpectrogram.edit().assign(3, std::vector<float>(128, 1.0f));
    p.audioData.f0 = { 100.0f, 200.0f, 300.0f };
    p.audioData.voicedMask = { true, true, true };
    p.addNote(Note(1, 3, 60.0f));
    p.setF0DirtyRange(1, 2);

    const std::vector<float> silence(128, -13.0f);
    ASSERT_EQ(ProjectTimelineMove::moveTo(p, 1.0, silence), Result::moved);
    const auto& a = p.audioData;
    ASSERT_EQ(a.waveform.getNumSamples(), 44100 + 1000);
    EXPECT_EQ(a.waveform.getNumChannels(), 2);
    // A range of zero width at 0 means that all 44100 padding samples are zero. The search stops
    // just before the marker.
    EXPECT_EQ(a.waveform.toBuffer().findMinMax(0, 0, 44100), juce::Range<float>());
    EXPECT_EQ(a.waveform.toBuffer().findMinMax(1, 0, 44100), juce::Range<float>());
    EXPECT_EQ(a.waveform.getSample(1, 44100), 0.5f);
    // 44100 / 512 = 86.13, so 86 frames go in front of the three. Old frame 0 now begins at sample
    // 44032, 68 before its audio at 44100 and within the allowed 256.
    ASSERT_EQ(a.melSpectrogram.size(), 86u + 3u);
    EXPECT_EQ(a.melSpectrogram[0], silence);
    EXPECT_EQ(a.melSpectrogram[86], std::vector<float>(128, 1.0f));
    ASSERT_EQ(a.f0.size(), 89u);
    EXPECT_EQ(a.f0[0], 0.0f);
    EXPECT_EQ(a.f0[86], 100.0f);
    EXPECT_FALSE(a.voicedMask[85]);
    EXPECT_TRUE(a.vadMask.empty()); // an absent series stays absent
    EXPECT_EQ(p.notes[0].startFrame, 87);
    EXPECT_EQ(p.notes[0].endFrame, 89);
    // A drawn edit waiting for its render is rendered where its frames now are.
    EXPECT_EQ(p.getF0DirtyRange(), std::make_pair(87, 88));
    EXPECT_EQ(a.timelineOffsetSeconds, 1.0);

    // The same place again changes nothing.
    const auto before = p;
    // Half a microsecond is about 0.02 of a sample at 44100, too little to count as a move.
    EXPECT_EQ(ProjectTimelineMove::moveTo(p, 1.0 + 5e-7), Result::unchanged);
    expectSameProject(before, p);

    // Moving back clamps nothing that was inside the take; an empty render range stays empty.
    p.clearF0DirtyRange();
    ASSERT_EQ(ProjectTimelineMove::moveTo(p, 0.0), Result::moved);
    EXPECT_EQ(p.audioData.waveform.getNumSamples(), 1000);
    // 87 - 86 = 1, the frame the note was created with.
    EXPECT_EQ(p.notes[0].startFrame, 1);
    EXPECT_FALSE(p.hasF0DirtyRange());
}

TEST(ProjectTimelineMoveTest, WithoutAudioOnlyTheStartIsStoredAndSilentBuffersStaySilent)
{
    struct Case
    {
        const char* name;
        int samples;
        int rate;
        double seconds;
        Result result;
        double storedOffset;
    };
    // Without samples or a rate the wanted start is stored and nothing is shifted. A negative or
    // NaN start leaves a project at 0.0 as it was.
    const Case cases[] = {
        { "no samples", 0, 44100, 2.0, Result::offsetOnly, 2.0 },
        { "no rate", 100, 0, 2.0, Result::offsetOnly, 2.0 },
        { "negative start", 100, 44100, -3.0, Result::unchanged, 0.0 },
        { "not a number", 100, 44100, std::nan(""), Result::unchanged, 0.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Project p;
        p.audioData.waveform.setSize(1, c.samples);
        p.audioData.sampleRate = c.rate;
        p.notes.emplace_back(5, 9, 60.0f);
        EXPECT_EQ(ProjectTimelineMove::moveTo(p, c.seconds), c.result);
        EXPECT_EQ(p.audioData.timelineOffsetSeconds, c.storedOffset);
        EXPECT_EQ(p.audioData.waveform.getNumSamples(), c.samples);
        // The note stays at 5 even where 2.0 s was stored, so frames move only together with
        // audio.
        EXPECT_EQ(p.notes[0].startFrame, 5);
    }

    Project silent;
    silent.audioData.waveform.setSize(1, 512);
    silent.audioData.waveform.clear();
    ASSERT_EQ(ProjectTimelineMove::moveTo(silent, 0.5), Result::moved);
    EXPECT_TRUE(holdsNoBlock(silent.audioData.waveform));
    ASSERT_EQ(ProjectTimelineMove::moveTo(silent, 0.1), Result::moved);
    EXPECT_TRUE(holdsNoBlock(silent.audioData.waveform));
    // Offsets are absolute, not added up: 512 + 22050 samples after the first move, then 17640
    // fewer, leaves 512 + 4410.
    EXPECT_EQ(silent.audioData.waveform.getNumSamples(), 512 + 4410);
}
} // namespace

// Filing analysed takes on the host timeline: a first take placed at its start, later takes merged
// at theirs. Each case checks what lands where and the invariants every merged project keeps:
// every mel frame has the mel's band count, curves and masks are as long as the mel, notes lie
// inside the F0 curve.

#include "model/Project.h"
#include "model/ProjectTakeMerge.h"
#include "model/ProjectTimelineMove.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace
{
constexpr int kRate = 44100;
constexpr int kBands = 128;

int64_t framesAt(double seconds)
{
    return static_cast<int64_t>(std::round(seconds * kRate / 512.0));
}

int64_t samplesAt(double seconds)
{
    return static_cast<int64_t>(std::round(seconds * kRate));
}

// An analysed take of `seconds` whose audio, curves and mel all hold `tag`, with one note per
// `noteFrames` pair (frames relative to the take) and one chunk range covering the take.
Project take(double seconds, float tag, std::vector<std::pair<int, int>> noteFrames, int channels = 2)
{
    Project p;
    auto& a = p.audioData;
    a.sampleRate = kRate;
    const int samples = static_cast<int>(samplesAt(seconds));
    a.waveform.setSize(channels, samples);
    for (int ch = 0; ch < channels; ++ch)
        a.waveform.fillRange(ch, 0, samples, tag);
    a.originalWaveform = a.waveform;
    const auto frames = static_cast<size_t>((samples + 511) / 512);
    a.melSpectrogram.edit().assign(frames, std::vector<float>(kBands, tag));
    a.f0.assign(frames, 100.0f * tag);
    a.baseF0 = a.f0;
    a.basePitch.assign(frames, 60.0f);
    a.deltaPitch.assign(frames, tag);
    a.voicedMask.assign(frames, true);
    a.vadMask.assign(frames, true);
    a.segmentChunkRanges.emplace_back(0, static_cast<int>(frames));
    AudioData::SegmentDebugChunk chunk;
    chunk.startFrame = 0;
    chunk.endFrame = static_cast<int>(frames);
    chunk.events.push_back({ 2, 5, 1 });
    a.segmentDebugChunks.push_back(chunk);
    for (auto [start, end] : noteFrames)
    {
        Note note(start, end, 60.0f + tag);
        note.srcStartFrame = start;
        note.srcEndFrame = end;
        p.addNote(note);
    }
    return p;
}

std::vector<float> silentFrame()
{
    return std::vector<float>(kBands, -9.5f); // stands for the analyser's frame of silence
}

void expectInvariants(const Project& p)
{
    const auto& a = p.audioData;
    const auto frames = a.melSpectrogram.size();
    for (size_t i = 0; i < frames; ++i)
        ASSERT_EQ(a.melSpectrogram[i].size(), static_cast<size_t>(kBands)) << "mel frame " << i;
    EXPECT_EQ(a.f0.size(), frames);
    EXPECT_EQ(a.baseF0.size(), frames);
    EXPECT_EQ(a.basePitch.size(), frames);
    EXPECT_EQ(a.deltaPitch.size(), frames);
    EXPECT_EQ(a.voicedMask.size(), frames);
    EXPECT_EQ(a.vadMask.size(), frames);
    EXPECT_LE(static_cast<size_t>((a.waveform.getNumSamples() + 511) / 512), frames + 1);
    for (const auto& note : p.notes)
    {
        EXPECT_GE(note.startFrame, 0);
        EXPECT_LE(static_cast<size_t>(note.endFrame), a.f0.size()) << "note " << note.startFrame;
        EXPECT_NE(note.id, 0u);
    }
}

// The value of channel 0 at `seconds` on the project's timeline.
float audioAt(const Project& p, double seconds)
{
    return p.audioData.waveform.getSample(0, static_cast<int>(samplesAt(seconds)));
}

float melAt(const Project& p, double seconds)
{
    return p.audioData.melSpectrogram[static_cast<size_t>(framesAt(seconds))].front();
}

Project firstTakeAt10s()
{
    auto p = take(2.0, 0.25f, { { 10, 60 }, { 100, 150 } });
    ProjectTakeMerge::placeFirstTake(p, 10.0, silentFrame());
    return p;
}
} // namespace

TEST(ProjectTakeMergeTest, FirstTakeIsPlacedAtItsStartWithASilentLeadIn)
{
    const auto p = firstTakeAt10s();
    EXPECT_DOUBLE_EQ(p.audioData.timelineOffsetSeconds, 10.0);
    EXPECT_EQ(p.audioData.waveform.getNumSamples(), samplesAt(12.0));
    EXPECT_EQ(audioAt(p, 9.99), 0.0f);
    EXPECT_EQ(audioAt(p, 10.01), 0.25f);
    EXPECT_EQ(melAt(p, 5.0), -9.5f);
    ASSERT_EQ(p.notes.size(), 2u);
    EXPECT_EQ(p.notes[0].startFrame, framesAt(10.0) + 10);
    expectInvariants(p);
}

TEST(ProjectTakeMergeTest, SecondTakeAt30sLandsThereAndKeepsTheFirstAndTheOffset)
{
    auto p = firstTakeAt10s();
    const auto before = p;
    const auto added = take(2.0, 0.5f, { { 20, 40 } });
    const auto span = ProjectTakeMerge::mergeInto(p, added, 30.0, silentFrame());
    // The frames the take's curves went to (a caller marks them for render).
    const auto first = static_cast<int>(framesAt(30.0));
    EXPECT_EQ(span, std::make_pair(first, first + static_cast<int>(added.audioData.f0.size())));

    EXPECT_DOUBLE_EQ(p.audioData.timelineOffsetSeconds, 10.0);
    EXPECT_EQ(p.audioData.waveform.getNumSamples(), samplesAt(32.0));
    EXPECT_EQ(p.audioData.originalWaveform.getNumSamples(), samplesAt(32.0));
    // Audio up to the first take's end is untouched; the gap is silent; the take is at 30 s.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < before.audioData.waveform.getNumSamples(); ++i)
            ASSERT_EQ(p.audioData.waveform.getSample(ch, i), before.audioData.waveform.getSample(ch, i)) << i;
    EXPECT_EQ(audioAt(p, 20.0), 0.0f);
    EXPECT_EQ(audioAt(p, 30.0), 0.5f);
    EXPECT_EQ(audioAt(p, 31.99), 0.5f);
    // Gap frames are the analyser's silence, not empty frames.
    EXPECT_EQ(melAt(p, 20.0), -9.5f);
    EXPECT_EQ(melAt(p, 11.0), 0.25f);
    EXPECT_EQ(melAt(p, 31.0), 0.5f);
    EXPECT_EQ(p.audioData.f0[static_cast<size_t>(framesAt(20.0))], 0.0f);
    EXPECT_FALSE(p.audioData.voicedMask[static_cast<size_t>(framesAt(20.0))]);

    ASSERT_EQ(p.notes.size(), 3u);
    EXPECT_EQ(p.notes[2].startFrame, framesAt(30.0) + 20);
    EXPECT_EQ(p.notes[2].srcEndFrame, framesAt(30.0) + 40);
    ASSERT_EQ(p.audioData.segmentChunkRanges.size(), 2u);
    EXPECT_EQ(p.audioData.segmentChunkRanges[1].first, framesAt(30.0));
    ASSERT_EQ(p.audioData.segmentDebugChunks.size(), 2u);
    EXPECT_EQ(p.audioData.segmentDebugChunks[1].events[0].attachedStartFrame, framesAt(30.0) + 1);
    expectInvariants(p);
}

TEST(ProjectTakeMergeTest, TakeOverAnEarlierOneReplacesOnlyTheNotesAndAudioOfItsSpan)
{
    auto p = firstTakeAt10s(); // notes at 10 s + frames [10, 60) and [100, 150)
    // A take from 11 s for 0.5 s covers frames of the second note only.
    ProjectTakeMerge::mergeInto(p, take(0.5, 0.75f, { { 1, 5 } }), 11.0, silentFrame());

    std::vector<int> starts;
    for (const auto& note : p.notes)
        starts.push_back(note.startFrame);
    EXPECT_EQ(starts, (std::vector<int> { static_cast<int>(framesAt(10.0) + 10), static_cast<int>(framesAt(11.0) + 1) }));
    EXPECT_EQ(audioAt(p, 10.9), 0.25f);
    EXPECT_EQ(audioAt(p, 11.2), 0.75f);
    EXPECT_EQ(audioAt(p, 11.6), 0.25f);
    EXPECT_EQ(p.audioData.waveform.getNumSamples(), samplesAt(12.0));
    EXPECT_EQ(p.audioData.segmentChunkRanges.size(), 1u); // the first take's chunk overlapped
    expectInvariants(p);
}

TEST(ProjectTakeMergeTest, OffsetsAndShapesOfMergedTakes)
{
    struct Case
    {
        const char* name;
        double at;
        int takeChannels;
        std::vector<float> silence;
        double offset;
        int channels;
        float gapMel;
    };
    const float floor = ProjectTimelineMove::silentMelValue();
    const std::vector<Case> cases {
        { "before the project", 5.0, 2, silentFrame(), 5.0, 2, -9.5f },
        { "right after it", 12.0, 2, silentFrame(), 10.0, 2, -9.5f },
        { "negative start", -3.0, 2, silentFrame(), 0.0, 2, -9.5f },
        { "mono take", 40.0, 1, silentFrame(), 10.0, 2, -9.5f },
        { "wider take", 40.0, 3, silentFrame(), 10.0, 3, -9.5f },
        { "silence of another band count", 40.0, 2, std::vector<float>(80, -9.5f), 10.0, 2, floor },
        { "no silence frame", 40.0, 2, {}, 10.0, 2, floor },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto p = firstTakeAt10s();
        ProjectTakeMerge::mergeInto(p, take(1.0, 0.5f, { { 3, 9 } }, c.takeChannels), c.at, c.silence);
        EXPECT_DOUBLE_EQ(p.audioData.timelineOffsetSeconds, c.offset);
        EXPECT_EQ(p.audioData.waveform.getNumChannels(), c.channels);
        const double at = std::max(c.at, 0.0);
        EXPECT_EQ(audioAt(p, at + 0.5), 0.5f);
        EXPECT_EQ(p.notes.back().startFrame, framesAt(at) + 3);
        if (at > 12.5)
        {
            EXPECT_EQ(melAt(p, 12.2), c.gapMel);
        }
        expectInvariants(p);
    }
}

TEST(ProjectTakeMergeTest, SilentTakeClearsItsSpan)
{
    auto p = firstTakeAt10s();
    auto silent = take(0.5, 0.0f, {});
    silent.audioData.waveform.clear();
    ProjectTakeMerge::mergeInto(p, silent, 10.5, silentFrame());
    EXPECT_EQ(audioAt(p, 10.7), 0.0f);
    EXPECT_EQ(audioAt(p, 10.2), 0.25f);
    expectInvariants(p);
}

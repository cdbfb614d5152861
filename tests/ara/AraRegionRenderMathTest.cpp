// Sample arithmetic of region renders: changed ranges and keeping earlier processed audio.

#include "ara/AraRegionRenderMath.h"

#include <gtest/gtest.h>

using namespace AraRegionRenderMath;

TEST(AraRegionRenderMath, ChangedRangesAreRelativeToTheRegionAndMerged)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<int, int>> dirtyNotes;
        std::pair<int, int> f0Dirty;
        double regionStart;
        SampleRanges expected;
    };
    const Case cases[] = {
        { "one note at 1.0 s", { { 172, 215 } }, { -1, -1 }, 1.0, { { 43964, 65980 } } },
        { "touching notes merge", { { 172, 200 }, { 200, 215 } }, { -1, -1 }, 1.0, { { 43964, 65980 } } },
        { "apart stay apart, sorted", { { 300, 310 }, { 172, 180 } }, { -1, -1 }, 1.0,
          { { 43964, 48060 }, { 109500, 114620 } } },
        { "F0 range joins", {}, { 172, 215 }, 1.0, { { 43964, 65980 } } },
        { "a note before the region keeps its own time", { { 10, 20 } }, { -1, -1 }, 5.0, { { 5120, 10240 } } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Project p;
        p.audioData.sampleRate = 44100;
        for (const auto& [s, e] : c.dirtyNotes)
            p.notes.emplace_back(s, e, 60.0f).dirty = true;
        p.notes.emplace_back(400, 420, 60.0f); // clean: not a change
        if (c.f0Dirty.first >= 0)
            p.setF0DirtyRange(c.f0Dirty.first, c.f0Dirty.second);
        EXPECT_EQ(changedSampleRanges(p, 48000.0, c.regionStart), c.expected);
    }
}

TEST(AraRegionRenderMath, EarlierAudioIsKeptOutsideTheRangesAtTheSameTime)
{
    // Rendered at 44.1 kHz for a region whose start moved to modification sample 48000 (1 s of a
    // 48 kHz source); the earlier audio (at 44.1 kHz) started at modification sample 0 and holds
    // its own sample index. Outside [100, 200) sample i must take the earlier sample of the same
    // time: 44100 + i.
    juce::AudioBuffer<float> previous(1, 3 * 44100);
    for (int j = 0; j < previous.getNumSamples(); ++j)
        previous.setSample(0, j, static_cast<float>(j));
    juce::AudioBuffer<float> rendered(1, 1000);
    rendered.clear();
    for (int i = 0; i < rendered.getNumSamples(); ++i)
        rendered.setSample(0, i, -1.0f);
    preserveProcessedAudioOutsideRanges(rendered, 44100.0, 48000, previous, 44100.0, 0, 48000.0, { { 100, 200 } });
    for (int i : { 0, 99, 200, 999 })
        EXPECT_FLOAT_EQ(rendered.getSample(0, i), static_cast<float>(44100 + i)) << i;
    for (int i : { 100, 199 })
        EXPECT_FLOAT_EQ(rendered.getSample(0, i), -1.0f) << i;
}

TEST(AraRegionRenderMath, TimelineSlices)
{
    juce::AudioBuffer<float> audio(2, 1000);
    for (int i = 0; i < 1000; ++i)
        audio.setSample(0, i, static_cast<float>(i));
    EXPECT_EQ(copyTimelineSlice(audio, 100.0, 2.0, 3.0).getNumSamples(), 100);
    EXPECT_FLOAT_EQ(copyTimelineSlice(audio, 100.0, 2.0, 3.0).getSample(0, 0), 200.0f);
    EXPECT_EQ(copyTimelineSlice(audio, 100.0, 9.5, 20.0).getNumSamples(), 50); // clamped to the audio
    EXPECT_EQ(copyTimelineSlice(audio, 100.0, 11.0, 12.0).getNumSamples(), 0); // past its end
    EXPECT_EQ(copyTimelineSlice(audio, 100.0, 3.0, 3.0).getNumSamples(), 0);
}

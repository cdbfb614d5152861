// The processor's region-project store: what a restore accepts, the coverage test, the archive of
// one region's project and the active region's placement.

#include "FakeAraHost.h"

#include <gtest/gtest.h>

using namespace ara_test;

TEST(AraRegionProjectsTest, RestoreAcceptsOnlyProjectsWithAudioCurveAndNotesInsideIt)
{
    AraRegionProjects store;
    const Project good = regionProject(20, 60.0f);
    const auto bytes = archiveOf(good);
    ASSERT_TRUE(store.restore("k:0", bytes.getData(), bytes.getSize()));
    // Comparing archive bytes checks every archived field of the restored project at once.
    EXPECT_EQ(archiveOf(*store.find("k:0")), bytes);

    // A last note one frame past the F0 curve: the archive is rejected, then the JSON attempt fails.
    Project pastEnd = regionProject(20, 62.0f);
    // The curve has 20 frames and a note's end is exclusive, so 20 is the highest end allowed.
    pastEnd.notes.back().endFrame = 21;
    const auto rejected = archiveOf(pastEnd);
    EXPECT_FALSE(store.restore("k:0", rejected.getData(), rejected.getSize()));
    // A refused restore must not remove or replace the project already stored under that key.
    EXPECT_EQ(store.find("k:0")->name, good.name);

    Project noOriginal = regionProject(20, 63.0f);
    noOriginal.audioData.originalWaveform.setSize(1, 0);
    Project noCurve = regionProject(20, 64.0f);
    noCurve.audioData.f0.clear();
    // The notes go too, so that the missing curve is the reason for the refusal and not notes
    // lying beyond it.
    noCurve.notes.clear();
    for (const auto* p : { &noOriginal, &noCurve })
    {
        const auto b = archiveOf(*p);
        EXPECT_FALSE(store.restore("k:1", b.getData(), b.getSize()));
    }
    // Null data with a size, data with size 0, and a JSON text cut off after 7 bytes are all
    // refused.
    EXPECT_FALSE(store.restore("k:1", nullptr, 4));
    EXPECT_FALSE(store.restore("k:1", "x", 0));
    EXPECT_FALSE(store.restore("k:1", "{\"not\":", 7));
    // None of the refused attempts left an entry under k:1.
    EXPECT_EQ(store.size(), 1u);

    // A project JSON text with audio is read when it is not an archive.
    const auto json = juce::JSON::toString(ProjectSerializer::toJson(regionProject(20, 65.0f), true, true)).toStdString();
    EXPECT_TRUE(store.restore("k:2", json.data(), json.size()));
    EXPECT_EQ(store.find("k:2")->name, "region 65");
}

TEST(AraRegionProjectsTest, CoverageTable)
{
    struct Case
    {
        const char* name;
        double offset;
        std::vector<std::pair<double, double>> ranges;
        bool hasAudio;
        bool covers;
    };
    // The region is 10.0 to 12.0 s. An offset of 10.002 misses its start by 2 ms, so a stored
    // range must match instead: 10.0005 to 12.0009 is within 1 ms at both ends, while 12.5 misses
    // the end by half a second.
    const Case cases[] {
        { "offset within 1 ms", 10.0004, {}, true, true },
        { "offset 2 ms off, no range", 10.002, {}, true, false },
        { "offset 2 ms off, matching range", 10.002, { { 10.0005, 12.0009 } }, true, true },
        { "range matches one end only", 10.002, { { 10.0, 12.5 } }, true, false },
        { "no audio", 10.0, {}, false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Project p = regionProject(10, 60.0f);
        p.audioData.timelineOffsetSeconds = c.offset;
        p.audioData.playbackRegionRanges = c.ranges;
        // The offset matches exactly in this case, so only the empty waveform can make the answer
        // false.
        if (!c.hasAudio)
            p.audioData.waveform.setSize(1, 0);
        EXPECT_EQ(AraRegionProjects::projectAppearsToCoverRegion(p, 10.0, 12.0), c.covers);
    }
}

TEST(AraRegionProjectsTest, SerializeGivesTheArchiveOrNothing)
{
    AraRegionProjects store;
    juce::MemoryBlock block("old", 3);
    EXPECT_FALSE(store.serialize("k:0", block));
    // A miss empties the block, so old bytes cannot be taken for the region's archive.
    EXPECT_TRUE(block.isEmpty());
    store.put("k:0", regionProject(8, 60.0f));
    EXPECT_TRUE(store.serialize("k:0", block));
    EXPECT_EQ(block, archiveOf(regionProject(8, 60.0f)));
}

TEST(AraRegionProjectsTest, AZeroLengthRegionKeepsTheProjectsRanges)
{
    AraRegionProjects store;
    Project p = regionProject(8, 60.0f);
    p.audioData.playbackRegionRanges = { { 1.0, 2.0 } };
    // Start and end are both 3.0: the timeline offset still moves, but an empty span must not
    // replace the stored range.
    AraRegionProjects::placeOnSpan(p, 3.0, 3.0);
    EXPECT_EQ(p.audioData.timelineOffsetSeconds, 3.0);
    ASSERT_EQ(p.audioData.playbackRegionRanges.size(), 1u);
    EXPECT_EQ(p.audioData.playbackRegionRanges[0], std::make_pair(1.0, 2.0));
}

// Region audio: which part of a block a region covers, source reads and processed-audio mixes at
// equal rates, resampled blocks that join without a step, and the modification's records.

#include "FakeAraHost.h"
#include "ara/AraRegionAudio.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace ara_test;

namespace
{
// Every channel gets the same samples, with phase zero at sample 0 and an amplitude of 0.5. The
// step limit used by the resampling test is worked out from that amplitude, so the two have to
// change together.
juce::AudioBuffer<float> sine(int channels, int samples, double rate, double hz)
{
    juce::AudioBuffer<float> b(channels, samples);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            b.setSample(c, i, static_cast<float>(0.5 * std::sin(2.0 * juce::MathConstants<double>::pi * hz * i / rate)));
    return b;
}

// A constant fill acts as a marker: a sample that still holds the value was not written by the
// call under test.
juce::AudioBuffer<float> filled(int channels, int samples, float value)
{
    juce::AudioBuffer<float> b(channels, samples);
    for (int c = 0; c < channels; ++c)
        juce::FloatVectorOperations::fill(b.getWritePointer(c), value, samples);
    return b;
}

// One source, one modification and one region on their own fake host. The raw pointers come from
// that host and are not deleted here, so use them only while this struct is alive.
struct OneRegion
{
    FakeAraHost host;
    ara::ARAAudioSource* source = nullptr;
    VocalithAudioModification* modification = nullptr;
    ara::ARAPlaybackRegion* region = nullptr;

    // The start and duration are seconds of playback time, while startInModification is the offset
    // in seconds into the modification. The region is made last because it needs both the
    // modification and a sequence.
    OneRegion(double rate, const juce::AudioBuffer<float>& audio, double start, double duration, double startInModification)
    {
        source = host.addSource("s", rate, audio);
        modification = host.addModification(source, "m");
        region = host.addRegion(modification, host.addSequence(), start, duration, startInModification);
    }
};
} // namespace

// Reading and mixing must agree on the covered span. The blocks start at -1 and the audio is 1, so
// a read turns a covered sample into 1 and a mix turns it into 0, while samples outside the region
// stay at -1 in both.
TEST(AraRegionAudio, SpanTableOfBlocksAgainstARegion)
{
    // Region at 1.0 s for 0.5 s in playback time, 100 Hz output: samples [100, 150).
    struct Case
    {
        juce::int64 blockStart;
        int length;
        bool touches;
        int firstWritten; // -1: none
        int written;
    };
    // Both spans are half-open. A block of 20 samples at 90 covers [90, 110) and meets [100, 150)
    // in [100, 110), so the first written index is 100 - 90 = 10 and 10 samples are written.
    const Case cases[] {
        { 0, 50, false, -1, 0 },    // before
        { 50, 50, false, -1, 0 },   // ends exactly where the region starts
        { 90, 20, true, 10, 10 },   // region starts inside
        { 110, 20, true, 0, 20 },   // inside
        { 140, 20, true, 0, 10 },   // region ends inside
        { 150, 20, false, -1, 0 },  // starts where the region ends
        { 80, 100, true, 20, 50 },  // block holds the whole region
    };
    // At 100 Hz this is 10 s of audio, far more than the 0.5 s region needs, so only the region's
    // edges limit what is written.
    auto audio = filled(1, 1000, 1.0f);
    OneRegion r(100.0, audio, 1.0, 0.5, 0.0);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.blockStart);
        auto block = filled(1, c.length, -1.0f);
        ara::ARAAudioSourceReader reader(r.source);
        EXPECT_EQ(AraRegionAudio::readPlaybackRegionIntoBlock(r.region, reader, 100.0, c.blockStart, block, nullptr), c.touches);
        auto mixed = filled(1, c.length, -1.0f);
        EXPECT_EQ(AraRegionAudio::mixProcessedRegionAudio(mixed, r.region, audio, 100.0, 0, 100.0, 100.0, c.blockStart, nullptr),
                  c.touches);
        int count = 0, first = -1;
        for (int i = 0; i < c.length; ++i)
        {
            if (block.getSample(0, i) != -1.0f)
            {
                first = first < 0 ? i : first;
                ++count;
                EXPECT_EQ(mixed.getSample(0, i), 0.0f); // -1 + 1
            }
            else
            {
                EXPECT_EQ(mixed.getSample(0, i), -1.0f);
            }
        }
        EXPECT_EQ(first, c.firstWritten);
        EXPECT_EQ(count, c.written);
    }
}

TEST(AraRegionAudio, EqualRateReadsTakeTheRightSourceSamples)
{
    // Region starting at 2 s in playback, 0.25 s into its modification, at 1000 Hz.
    const auto audio = ramp(2, 4000, 1.0f);
    OneRegion r(1000.0, audio, 2.0, 1.0, 0.25);
    // 0.25 s at 1000 Hz is 250 samples, which is the source index expected at the region's first
    // sample.
    EXPECT_EQ(r.region->getStartInAudioModificationSamples(), 250);

    struct Case
    {
        int channels;
        juce::int64 blockStart;
        float expectFirst;
    };
    // The ramp's first channel holds its own index, so a value names the source sample it came
    // from. Output 2000 is the region's start and reads 250; output 2100 is 100 samples later and
    // reads 350; a block at 1990 has ten samples before the region and reads 250 at index 10.
    for (const auto& c : { Case { 1, 2000, 250.0f }, Case { 2, 2100, 350.0f }, Case { 1, 1990, 250.0f } })
    {
        auto block = filled(c.channels, 64, -7.0f);
        ara::ARAAudioSourceReader reader(r.source);
        ASSERT_TRUE(AraRegionAudio::readPlaybackRegionIntoBlock(r.region, reader, 1000.0, c.blockStart, block, nullptr));
        // Index in the block where the region begins, or 0 when the block starts at or after the
        // region's start.
        const int offset = static_cast<int>(std::max<juce::int64>(0, 2000 - c.blockStart));
        EXPECT_EQ(block.getSample(0, offset), c.expectFirst);
        if (c.channels == 2)
        {
            EXPECT_EQ(block.getSample(1, offset), c.expectFirst + 1.0f); // the source's second channel
        }
        if (offset > 0)
        {
            // The sample just before the region keeps the fill value, so a read may not clear the
            // part of the block it does not cover.
            EXPECT_EQ(block.getSample(0, offset - 1), -7.0f);
        }
    }

    // A mono source fills both channels of a stereo block with the same samples.
    OneRegion mono(1000.0, ramp(1, 4000, 1.0f), 0.0, 2.0, 0.0);
    auto stereo = filled(2, 32, 0.0f);
    ara::ARAAudioSourceReader reader(mono.source);
    ASSERT_TRUE(AraRegionAudio::readPlaybackRegionIntoBlock(mono.region, reader, 1000.0, 100, stereo, nullptr));
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(stereo.getSample(1, i), stereo.getSample(0, i));

    // A failed read leaves the block as it was.
    auto untouched = filled(1, 32, 3.0f);
    // This switch is set on the class, not on one reader, so it must be turned off again before
    // other tests read. The check in between is an EXPECT, which lets the test go on to the reset
    // even when it fails.
    ara::ARAAudioSourceReader::setReadsFailForTesting(true);
    EXPECT_FALSE(AraRegionAudio::readPlaybackRegionIntoBlock(mono.region, reader, 1000.0, 0, untouched, nullptr));
    ara::ARAAudioSourceReader::setReadsFailForTesting(false);
    EXPECT_EQ(untouched.getSample(0, 0), 3.0f);
}

TEST(AraRegionAudio, EqualRateMixAddsOnlyTheProcessedSamplesThatExist)
{
    // Processed audio of 100 samples beginning 50 samples into the modification; region at 0 s.
    OneRegion r(1000.0, filled(1, 1000, 0.0f), 0.0, 1.0, 0.0);
    const auto processed = ramp(1, 100, 1.0f);

    // Two channels against mono processed audio, so the second channel must receive the same
    // samples. The fill of 10 shows that the mix adds: index 0 becomes 10 + 70 and index 29
    // becomes 10 + 99, the last processed sample.
    auto block = filled(2, 64, 10.0f);
    // Block [120, 184) of the output: processed index = 120 + (0 - 50) = 70 → 30 samples exist.
    ASSERT_TRUE(AraRegionAudio::mixProcessedRegionAudio(block, r.region, processed, 1000.0, 50, 1000.0, 1000.0, 120, nullptr));
    EXPECT_EQ(block.getSample(0, 0), 80.0f);
    EXPECT_EQ(block.getSample(1, 29), 109.0f);
    EXPECT_EQ(block.getSample(0, 30), 10.0f);

    // Before the processed audio begins, past its end, and with rate or samples missing: false.
    auto other = filled(1, 16, 0.0f);
    // With the processed audio starting at 50, a block at 0 maps to indices -50 to -35, and a
    // block at 150 maps to index 100, one past the last sample.
    EXPECT_FALSE(AraRegionAudio::mixProcessedRegionAudio(other, r.region, processed, 1000.0, 50, 1000.0, 1000.0, 0, nullptr));
    EXPECT_FALSE(AraRegionAudio::mixProcessedRegionAudio(other, r.region, processed, 1000.0, 50, 1000.0, 1000.0, 150, nullptr));
    EXPECT_FALSE(AraRegionAudio::mixProcessedRegionAudio(other, r.region, processed, 0.0, 0, 1000.0, 1000.0, 0, nullptr));
    EXPECT_FALSE(AraRegionAudio::mixProcessedRegionAudio(other, r.region, juce::AudioBuffer<float>(1, 0), 1000.0, 0, 1000.0,
                                                         1000.0, 0, nullptr));

    // Into a buffer marked clear the samples are copied.
    juce::AudioBuffer<float> cleared(1, 16);
    cleared.clear();
    ASSERT_TRUE(AraRegionAudio::mixProcessedRegionAudio(cleared, r.region, processed, 1000.0, 0, 1000.0, 1000.0, 0, nullptr));
    // JUCE treats a buffer with this flag set as silence and may skip work on it, so the flag has
    // to drop once samples are written.
    EXPECT_FALSE(cleared.hasBeenCleared());
    EXPECT_EQ(cleared.getSample(0, 5), 5.0f);
}

namespace
{
// The 48 kHz output of 44.1 kHz processed audio for `total` samples, in blocks of `blockSize`
// with one state (or a single pass when blockSize == total).
juce::AudioBuffer<float> renderMix(const OneRegion& r, const juce::AudioBuffer<float>& processed, int total, int blockSize,
                                   juce::int64 startSample = 0)
{
    juce::AudioBuffer<float> out(1, total);
    out.clear();
    // Lives outside the loop, so each block goes on from the source position where the one before
    // it stopped.
    AraResamplingState state;
    // The ratio is source samples per output sample, 44100 / 48000 = 0.91875.
    state.reserve(1, blockSize, 44100.0 / 48000.0);
    juce::AudioBuffer<float> block(1, blockSize);
    for (int pos = 0; pos < total; pos += blockSize)
    {
        const int n = std::min(blockSize, total - pos);
        // The last argument avoids reallocating, so a shorter last block reuses the memory. With
        // 127 samples per block, 24000 leaves 124 for the last.
        block.setSize(1, n, false, false, true);
        // The mix adds to what the block holds, so without this the previous block's audio would
        // be heard again.
        block.clear();
        AraRegionAudio::mixProcessedRegionAudio(block, r.region, processed, 44100.0, 0, 44100.0, 48000.0, startSample + pos, &state);
        out.copyFrom(0, pos, block, 0, 0, n);
    }
    return out;
}

// Same block loop as renderMix, but the samples come through the source reader, and the state is
// not reserved beforehand.
juce::AudioBuffer<float> renderRead(const OneRegion& r, int total, int blockSize)
{
    juce::AudioBuffer<float> out(1, total);
    out.clear();
    AraResamplingState state;
    ara::ARAAudioSourceReader reader(r.source);
    juce::AudioBuffer<float> block(1, blockSize);
    for (int pos = 0; pos < total; pos += blockSize)
    {
        const int n = std::min(blockSize, total - pos);
        block.setSize(1, n, false, false, true);
        block.clear();
        AraRegionAudio::readPlaybackRegionIntoBlock(r.region, reader, 48000.0, pos, block, &state);
        out.copyFrom(0, pos, block, 0, 0, n);
    }
    return out;
}

// Looks at the first channel only; a buffer with fewer than two samples gives 0.
float largestStep(const juce::AudioBuffer<float>& b)
{
    float step = 0.0f;
    for (int i = 1; i < b.getNumSamples(); ++i)
        step = std::max(step, std::abs(b.getSample(0, i) - b.getSample(0, i - 1)));
    return step;
}
} // namespace

TEST(AraRegionAudio, ResampledBlocksWithOneStateEqualOnePassWithoutStepsAtTheJoins)
{
    const auto audio = sine(1, 44100, 44100.0, 440.0);
    OneRegion r(44100.0, audio, 0.0, 1.0, 0.0);
    // Half a second of output, which uses about 22050 of the 44100 source samples, so the region's
    // end plays no part in the comparison.
    const int total = 24000;
    const auto onePassMix = renderMix(r, audio, total, total);
    const auto onePassRead = renderRead(r, total, total);
    // A 440 Hz sine of amplitude 0.5 at 48 kHz moves at most 2π·440·0.5/48000 ≈ 0.029 per sample;
    // a sample skipped or repeated at a join would make a step of about twice that.
    const float smooth = 0.04f;
    // The single pass is the reference for the mixes below, so the test stops here if it is not
    // smooth itself.
    ASSERT_LT(largestStep(onePassMix), smooth);

    // 64 divides 24000 evenly, while 127 and 512 end on a shorter block.
    for (int blockSize : { 64, 127, 512 })
    {
        SCOPED_TRACE(blockSize);
        const auto mixed = renderMix(r, audio, total, blockSize);
        const auto read = renderRead(r, total, blockSize);
        float mixError = 0.0f, readError = 0.0f;
        for (int i = 0; i < total; ++i)
        {
            mixError = std::max(mixError, std::abs(mixed.getSample(0, i) - onePassMix.getSample(0, i)));
            readError = std::max(readError, std::abs(read.getSample(0, i) - onePassRead.getSample(0, i)));
        }
        EXPECT_LT(mixError, 1.0e-4f);
        EXPECT_LT(readError, 1.0e-4f);
        EXPECT_LT(largestStep(mixed), smooth);
        EXPECT_LT(largestStep(read), smooth);
    }
}

TEST(AraRegionAudio, ABlockThatStartsElsewhereResetsTheState)
{
    const auto audio = sine(1, 44100, 44100.0, 440.0);
    OneRegion r(44100.0, audio, 0.0, 1.0, 0.0);
    AraResamplingState state;
    juce::AudioBuffer<float> block(1, 512);
    block.clear();
    ASSERT_TRUE(AraRegionAudio::mixProcessedRegionAudio(block, r.region, audio, 44100.0, 0, 44100.0, 48000.0, 0, &state));
    // The state keeps the output sample at which the next block must start to count as a
    // continuation.
    EXPECT_EQ(state.expectedOutputSample, 512);

    // Seek to 0.5 s: the state starts again at the processed sample of that time.
    block.clear();
    // 24000 is not the expected 512, so the position carried over from the first block must be
    // dropped.
    ASSERT_TRUE(AraRegionAudio::mixProcessedRegionAudio(block, r.region, audio, 44100.0, 0, 44100.0, 48000.0, 24000, &state));
    EXPECT_EQ(state.expectedOutputSample, 24512);
    // 512 output samples use 512 × 0.91875 = 470.4 source samples, so the position should be near
    // 22520.4. The margin of 2 leaves room for whole-sample positions.
    EXPECT_NEAR(static_cast<double>(state.nextSourceSample), 22050.0 + 512.0 * 44100.0 / 48000.0, 2.0);

    juce::AudioBuffer<float> fresh(1, 512);
    fresh.clear();
    AraRegionAudio::mixProcessedRegionAudio(fresh, r.region, audio, 44100.0, 0, 44100.0, 48000.0, 24000, nullptr);
    // Exact equality with a render that had no state shows that nothing from before the seek leaks
    // into the block.
    for (int i = 0; i < 512; ++i)
        EXPECT_EQ(block.getSample(0, i), fresh.getSample(0, i));
}

TEST(AraRegionAudio, AReservedStateMixesAndReadsWithoutAllocating)
{
    const auto audio = sine(2, 44100, 44100.0, 440.0);
    OneRegion r(44100.0, audio, 0.0, 1.0, 0.0);
    // Reading and mixing each need their own state, since both go through the same output blocks
    // and each keeps its own position.
    AraResamplingState mixState, readState;
    mixState.reserve(2, 512, 44100.0 / 48000.0);
    readState.reserve(2, 512, 44100.0 / 48000.0);
    ara::ARAAudioSourceReader reader(r.source);
    juce::AudioBuffer<float> block(2, 512);

    // Counting starts here, so the audio, the block and both reserve calls must stay above this
    // line.
    alloc_counter::ScopedAllocationCount allocations;
    // The blocks follow each other without a gap, so after the first one the states continue
    // rather than start again.
    for (int b = 0; b < 8; ++b)
    {
        block.clear();
        AraRegionAudio::readPlaybackRegionIntoBlock(r.region, reader, 48000.0, b * 512, block, &readState);
        AraRegionAudio::mixProcessedRegionAudio(block, r.region, audio, 44100.0, 0, 44100.0, 48000.0, b * 512, &mixState);
    }
    EXPECT_EQ(allocations.count(), 0u);
}

TEST(AraRegionAudio, RatesCountAsEqualWithinADoubleEpsilon)
{
    EXPECT_TRUE(AraRegionAudio::areEqualRates(48000.0, 48000.0));
    // The next double after 48000 is only about 7e-12 higher, which is rounding noise and not
    // another rate.
    EXPECT_TRUE(AraRegionAudio::areEqualRates(48000.0, std::nextafter(48000.0, 1.0e9)));
    EXPECT_FALSE(AraRegionAudio::areEqualRates(48000.0, 48000.0001));
    EXPECT_FALSE(AraRegionAudio::areEqualRates(44100.0, 48000.0));
    // Infinity minus infinity is NaN, so a test of the difference alone would say false here;
    // equal values have to be accepted as such.
    EXPECT_TRUE(AraRegionAudio::areEqualRates(HUGE_VAL, HUGE_VAL));
    // NaN is not equal even to itself, so it never counts as a matching rate.
    EXPECT_FALSE(AraRegionAudio::areEqualRates(std::nan(""), std::nan("")));
}

TEST(VocalithAudioModificationTest, RecordsCountOnlyWithSamplesAndRateAndCloneCopiesThoseThatDo)
{
    FakeAraHost host;
    auto* source = host.addSource("s", 44100.0, ramp(1, 100));
    auto* m = host.addModification(source, "m");
    // The only complete processed-audio record: the next has a rate of 0 and the one after it has
    // no samples.
    m->setProcessedAudioForRegion("m:0", ramp(1, 10), 44100.0, 3);
    m->setProcessedAudioForRegion("m:1", ramp(1, 10), 0.0, 0);
    m->setProcessedAudioForRegion("m:2", juce::AudioBuffer<float>(1, 0), 44100.0, 0);
    m->setProjectArchiveForRegion("m:0", "A", 1);
    m->setProjectArchiveForRegion("m:5", "B", 1);
    // An archive needs a key and at least one byte, so this one and the next leave no entry in the
    // key list.
    m->setProjectArchiveForRegion("", "C", 1);
    m->setProjectArchiveForRegion("m:6", "D", 0);
    EXPECT_TRUE(m->hasProcessedAudioForRegion("m:0"));
    EXPECT_FALSE(m->hasProcessedAudioForRegion("m:1"));
    EXPECT_FALSE(m->hasProcessedAudioForRegion("m:2"));
    EXPECT_EQ(m->getProjectArchiveKeys(), juce::StringArray({ "m:0", "m:5" }));

    // The third argument is the modification whose records the new one copies.
    auto* clone = host.addModification(source, "c", m);
    EXPECT_EQ(clone->getProcessedAudioKeys(), juce::StringArray({ "m:0" }));
    EXPECT_EQ(clone->getProjectArchiveKeys(), juce::StringArray({ "m:0", "m:5" }));
    // The lookup returns a pointer to the record itself, so the caller holds the lock while
    // reading through it.
    const juce::SpinLock::ScopedLockType hold(clone->getLock());
    EXPECT_EQ(clone->findProcessedAudioLocked("m:0")->startSample, 3);

    juce::MemoryBlock out("keep", 4);
    // A key without an archive returns false and leaves the caller's block untouched.
    EXPECT_FALSE(m->copyProjectArchiveForRegion("m:9", out));
    EXPECT_EQ(out, juce::MemoryBlock("keep", 4));
}

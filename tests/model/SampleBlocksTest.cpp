// Shared block storage of samples: every operation is checked against a plain vector model, copies
// stay isolated when either is written, and only the blocks a write touches stop being shared.

#include "model/SampleBlocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace
{
constexpr int64_t B = SampleBlocks::kBlockSize;

// Neighbouring samples differ, so a shift by one shows: with base 1, index 999 holds 1.999, index
// 1000 holds 2.0 and index 2500 holds 3.5. The steps use different bases to tell their writes
// apart, and a positive base never yields 0, which would look like silence.
std::vector<float> ramp(int64_t n, float base)
{
    std::vector<float> v(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i)
        v[static_cast<size_t>(i)] = base + static_cast<float>(i % 1000) * 0.001f + static_cast<float>(i / 1000);
    return v;
}

// The samples of channel `ch` read three ways (getSample, readRange, pieces) must agree with `model`.
void expectHolds(const SampleBlocks& blocks, int ch, const std::vector<float>& model, const std::string& where)
{
    // A failed ASSERT leaves only this helper, so the calling test goes on with its next
    // statement. The size comes first because the reads below use the model's length.
    ASSERT_EQ(blocks.getNumSamples(), static_cast<int>(model.size())) << where;
    // No ramp or silence in these tests contains -99, so a sample that a reader skips stays
    // visible. Silent stretches must be delivered as real zeros.
    std::vector<float> read(model.size(), -99.0f);
    blocks.readRange(ch, 0, static_cast<int64_t>(model.size()), read.data());
    std::vector<float> pieces(model.size(), -99.0f);
    // Pieces are placed by the position they report, so their lengths and edges may vary. A silent
    // stretch left out would keep its -99 and fail.
    blocks.forEachPiece(ch, 0, static_cast<int64_t>(model.size()), [&](const float* d, int64_t pos, int n) {
        std::copy(d, d + n, pieces.begin() + pos);
    });
    std::vector<float> single(model.size());
    for (size_t i = 0; i < model.size(); ++i)
        single[i] = blocks.getSample(ch, static_cast<int>(i));
    // Whole-vector comparisons: an element loop of assertions is slow over blocks of this size.
    ASSERT_TRUE(single == model) << where << ": getSample";
    ASSERT_TRUE(read == model) << where << ": readRange";
    ASSERT_TRUE(pieces == model) << where << ": forEachPiece";
}

// One function changes both the blocks and the model, so the two cannot get out of step within a
// step.
struct Step
{
    const char* name;
    std::function<void(SampleBlocks&, std::vector<float>&)> apply;
};

// Growth fills with zeros. After a cut to B + 7 and growth to 3 * B + 1, the samples from index B
// + 7 on must read 0, not what the second block held before the cut.
void setSizeBoth(SampleBlocks& b, std::vector<float>& m, int64_t n)
{
    b.setSize(1, static_cast<int>(n));
    m.resize(static_cast<size_t>(n), 0.0f);
}

// std::copy does not clip, so from + n must lie within the model. The step that writes past the
// end therefore updates the model by hand.
void writeBoth(SampleBlocks& b, std::vector<float>& m, int64_t from, int64_t n, float base)
{
    const auto src = ramp(n, base);
    b.writeRange(0, from, src.data(), n);
    std::copy(src.begin(), src.end(), m.begin() + from);
}

// A positive n puts silence in front and a negative one removes samples from the front. Removal is
// capped at the length, so -(10 * B) on a shorter take leaves it empty.
void leadInBoth(SampleBlocks& b, std::vector<float>& m, int64_t n)
{
    b.addLeadIn(n);
    if (n >= 0)
        m.insert(m.begin(), static_cast<size_t>(n), 0.0f);
    else
        m.erase(m.begin(), m.begin() + std::min<int64_t>(-n, static_cast<int64_t>(m.size())));
}

TEST(SampleBlocksTest, EveryOperationMatchesAPlainVector)
{
    // The order matters, since each step works on what the one before left. The length goes 2B, B
    // + 7, 3B + 1, 3B + 101, 3B - 199, 3B + 101, 5B + 134, 4B + 94, 0, B and 0, with the writes
    // and clears in between keeping it.
    const std::vector<Step> steps {
        { "empty", [](auto&, auto&) {} },
        { "exact block multiple", [](auto& b, auto& m) { setSizeBoth(b, m, 2 * B); } },
        { "write across an edge", [](auto& b, auto& m) { writeBoth(b, m, B - 10, 20, 1.0f); } },
        { "write spanning blocks", [](auto& b, auto& m) { writeBoth(b, m, 5, 2 * B - 10, 2.0f); } },
        { "shrink into a block", [](auto& b, auto& m) { setSizeBoth(b, m, B + 7); } },
        { "grow again reads silence", [](auto& b, auto& m) { setSizeBoth(b, m, 3 * B + 1); } },
        { "lead-in within the first block", [](auto& b, auto& m) { leadInBoth(b, m, 100); } },
        { "drop lead-in and some samples", [](auto& b, auto& m) { leadInBoth(b, m, -300); } },
        { "re-add what was dropped as silence", [](auto& b, auto& m) { leadInBoth(b, m, 300); } },
        { "lead-in of blocks and a part", [](auto& b, auto& m) { leadInBoth(b, m, 2 * B + 33); } },
        { "write in the lead-in", [](auto& b, auto& m) { writeBoth(b, m, B - 1, 3, 3.0f); } },
        { "drop whole blocks", [](auto& b, auto& m) { leadInBoth(b, m, -(B + 40)); } },
        { "clear across an edge", [](auto& b, auto& m) {
              // Clears 50 samples on each side of the edge between the first two blocks, so both
              // are cleared only in part.
              b.clearRange(0, B - 50, 100);
              std::fill_n(m.begin() + (B - 50), 100, 0.0f);
          } },
        { "writes and clears past the end are clipped", [](auto& b, auto& m) {
              // Of the 40 samples written from n - 20 only the first 20 fit. The clear from -5
              // over 10 samples covers -5 to 4, so only the first five real samples become 0.
              const auto n = static_cast<int64_t>(m.size());
              const auto src = ramp(40, 4.0f);
              b.writeRange(0, n - 20, src.data(), 40);
              std::copy_n(src.begin(), 20, m.begin() + (n - 20));
              b.clearRange(0, -5, 10);
              std::fill_n(m.begin(), 5, 0.0f);
          } },
        { "drop everything", [](auto& b, auto& m) { leadInBoth(b, m, -(10 * B)); } },
        { "lead-in of an empty take", [](auto& b, auto& m) { leadInBoth(b, m, B); } },
        { "size zero", [](auto& b, auto& m) { setSizeBoth(b, m, 0); } },
    };

    // From nothing, and from a take held in one piece as a decoder leaves it.
    for (const bool inOnePiece : { false, true })
    {
        SCOPED_TRACE(inOnePiece ? "in one piece" : "from nothing");
        // The second pass starts with 2 * B + 5 samples, so its first resize cuts five off instead
        // of growing from nothing. From there both passes expect the same lengths.
        std::vector<float> model = inOnePiece ? ramp(2 * B + 5, 5.0f) : std::vector<float>();
        SampleBlocks blocks = inOnePiece ? SampleBlocks::inOnePiece(static_cast<int>(model.size()), [&](float* samples) {
            std::copy(model.begin(), model.end(), samples);
        })
                                         : SampleBlocks();
        for (const auto& step : steps)
        {
            // Besides being checked afterwards, this copy keeps the blocks shared while the step
            // runs. A write that skipped the cloning would therefore show up in it.
            const SampleBlocks before = blocks;
            const std::vector<float> modelBefore = model;
            step.apply(blocks, model);
            expectHolds(blocks, 0, model, step.name);
            if (before.getNumChannels() > 0)
                expectHolds(before, 0, modelBefore, std::string(step.name) + " (the copy taken before)");
            ASSERT_EQ(blocks.toBuffer().getNumSamples(), static_cast<int>(model.size())) << step.name;
            // Null is a valid answer here, as blocks need not lie next to each other after an
            // edit. Only a pointer that is returned has to lead to the whole take.
            if (const auto* whole = blocks.contiguousSamples(0))
            {
                ASSERT_TRUE(std::equal(model.begin(), model.end(), whole)) << step.name << ": contiguousSamples";
            }
        }
    }
}

// A take held in one piece is read in place until a write, which clones only the touched block of
// the copy written; the piece outlives the value it was made for while a copy holds it.
TEST(SampleBlocksTest, ATakeInOnePieceIsReadInPlaceUntilWritten)
{
    // Three full blocks and a last one of five samples, so a partly filled block is covered too.
    const auto model = ramp(3 * B + 5, 1.0f);
    // Held by pointer so that the original can be destroyed further down while its copies live on.
    auto take = std::make_unique<SampleBlocks>(SampleBlocks::inOnePiece(static_cast<int>(model.size()), [&](float* samples) {
        std::copy(model.begin(), model.end(), samples);
    }));
    // This pointer owns nothing. It stays usable below because at least one SampleBlocks value
    // still holds the piece.
    const float* inPlace = take->contiguousSamples(0);
    ASSERT_NE(inPlace, nullptr);
    EXPECT_TRUE(std::equal(model.begin(), model.end(), inPlace));

    SampleBlocks edited = *take;
    EXPECT_EQ(edited.contiguousSamples(0), inPlace) << "a copy moved the samples";
    // Index B + 1 is the second sample of block 1. That block moves to storage of its own, so no
    // single pointer can cover the edited take any more, though its other blocks still lie in the
    // piece.
    edited.setSample(0, static_cast<int>(B + 1), 42.0f);
    EXPECT_EQ(edited.contiguousSamples(0), nullptr) << "an edited block still counts as the piece";
    EXPECT_EQ(take->contiguousSamples(0), inPlace);
    EXPECT_EQ(inPlace[B + 1], model[static_cast<size_t>(B + 1)]) << "the write reached the shared piece";
    // The right-hand side is the expected answer: the same block for every index but 1.
    for (size_t i = 0; i < edited.blocksOf(0).size(); ++i)
        EXPECT_EQ(edited.blocksOf(0)[i] == take->blocksOf(0)[i], i != 1) << "block " << i;

    SampleBlocks trimmed = *take;
    trimmed.addLeadIn(-7);
    // Dropping seven samples only moves the start within the piece. A changed base address would
    // mean the audio had been copied.
    EXPECT_EQ(trimmed.contiguousSamples(0), inPlace + 7);

    // The untouched blocks of `edited` still lie in the piece, so the reads below would touch
    // freed memory if it belonged to `take` alone.
    take.reset();
    auto expected = model;
    expected[static_cast<size_t>(B + 1)] = 42.0f;
    expectHolds(edited, 0, expected, "the edited copy once the original went");
    // With a length of zero the fill function must not be called at all.
    EXPECT_EQ(SampleBlocks::inOnePiece(0, [](float*) { FAIL() << "nothing to fill"; }).getNumSamples(), 0);
    // A null pointer can thus mean silence as well as scattered blocks, so a caller needs another
    // way to read the samples.
    EXPECT_EQ(SampleBlocks(1, static_cast<int>(B)).contiguousSamples(0), nullptr) << "silence has no samples to point at";
}

TEST(SampleBlocksTest, CopiesShareUntilWrittenAndThenOnlyTheTouchedBlockIsCloned)
{
    // The two channels use different bases, so samples that end up in the wrong channel are
    // noticed.
    const auto left = ramp(3 * B + 5, 1.0f);
    const auto right = ramp(3 * B + 5, -1.0f);
    juce::AudioBuffer<float> buffer(2, static_cast<int>(left.size()));
    buffer.copyFrom(0, 0, left.data(), static_cast<int>(left.size()));
    buffer.copyFrom(1, 0, right.data(), static_cast<int>(right.size()));

    SampleBlocks a(buffer);
    SampleBlocks b = a;
    EXPECT_TRUE(b.sharesStorageWith(a));

    // Touches channel 1, block 1 only. The loop below expects that one pair of pointers to differ
    // and all the others, in both channels, to match.
    b.setSample(1, static_cast<int>(B + 1), 42.0f);
    EXPECT_EQ(a.getSample(1, static_cast<int>(B + 1)), right[static_cast<size_t>(B + 1)]);
    EXPECT_EQ(b.getSample(1, static_cast<int>(B + 1)), 42.0f);
    for (int ch = 0; ch < 2; ++ch)
        for (size_t i = 0; i < a.blocksOf(ch).size(); ++i)
            EXPECT_EQ(a.blocksOf(ch)[i] == b.blocksOf(ch)[i], ch != 1 || i != 1) << "channel " << ch << " block " << i;

    // A block no other copy holds is written in place.
    const auto* held = b.blocksOf(1)[1].get();
    // The first write left `b` as the only holder of this block, so the second needs no clone.
    // `held` is a raw pointer because a smart pointer kept here would itself count as another
    // holder.
    b.setSample(1, static_cast<int>(B + 2), 43.0f);
    EXPECT_EQ(b.blocksOf(1)[1].get(), held);

    // Moving by lead-in keeps the samples' blocks shared.
    SampleBlocks moved = a;
    // A lead-in of whole blocks leaves the old samples at the same places within their blocks, so
    // these can be reused as they are.
    moved.addLeadIn(4 * B);
    EXPECT_TRUE(moved.sharesStorageWith(a));
    expectHolds(a, 0, left, "source after its copy moved");

    const auto back = b.toBuffer();
    // The flat copy must show b's own second edit and, at 3 * B + 4, the last sample of the partly
    // filled block.
    EXPECT_EQ(back.getNumChannels(), 2);
    EXPECT_EQ(back.getSample(1, static_cast<int>(B + 2)), 43.0f);
    EXPECT_EQ(back.getSample(0, static_cast<int>(3 * B + 4)), left.back());
}

TEST(SampleBlocksTest, SilenceIsHeldByNoBlockAndNewChannelsAreSilent)
{
    // Sized but never written, so each block pointer must be null although all samples can be read
    // as 0.
    SampleBlocks blocks(2, static_cast<int>(5 * B));
    for (int ch = 0; ch < 2; ++ch)
        for (const auto& block : blocks.blocksOf(ch))
            EXPECT_EQ(block, nullptr);

    blocks.setSample(0, 10, 1.0f);
    // Adding a channel at the same length must keep what the existing channels hold.
    blocks.setSize(3, static_cast<int>(5 * B));
    EXPECT_EQ(blocks.getSample(2, 10), 0.0f);
    EXPECT_EQ(blocks.getSample(0, 10), 1.0f);
    // The range covers block 0 completely, so the block is released rather than filled with zeros.
    blocks.clearRange(0, 0, B);
    EXPECT_EQ(blocks.blocksOf(0)[0], nullptr);
}
} // namespace

// What a search for NaN and infinity found is kept with the value: copies keep it, and it is
// forgotten for a block as soon as a write (or a new block in its place) could have changed it.
TEST(SampleBlocksTest, BlocksFoundFiniteStayKnownUntilWritten)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Gives one character per block of channel 0, '1' where the block is known to be finite.
    // "1101" means that only block 2 is not.
    const auto known = [](const SampleBlocks& take) {
        std::string flags;
        for (size_t i = 0; i < take.blocksOf(0).size(); ++i)
            flags += take.isKnownFinite(0, i) ? '1' : '0';
        return flags;
    };
    // Each change runs on a freshly searched take that reads "1101". A write drops the mark even
    // if the new value is finite, and mending block 2 does not set its mark without a new search.
    // The lead-in adds a '1' in front, as a missing block counts as finite, and the old marks move
    // along with their blocks.
    const struct
    {
        const char* name;
        std::function<void(SampleBlocks&)> change; // after the search
        const char* expected;
    } cases[] = {
        { "as searched", [](SampleBlocks&) {}, "1101" },
        { "a write into block 0, even a finite one", [](SampleBlocks& t) { t.setSample(0, 5, 0.5f); }, "0101" },
        { "block 1 cleared and written again", [](SampleBlocks& t) {
              // Clearing all of block 1 removes it and the write then creates a new one. The new
              // block must inherit neither the old mark nor that of a missing block.
              t.clearRange(0, B, B);
              t.setSample(0, static_cast<int>(B) + 1, 0.25f);
          }, "1001" },
        { "block 2 made finite, not searched again", [](SampleBlocks& t) { t.fillRange(0, 2 * B, B, 0.5f); }, "1101" },
        { "a lead-in of a whole block", [](SampleBlocks& t) { t.addLeadIn(B); }, "11101" },
        { "searched again after block 2 was mended", [](SampleBlocks& t) {
              t.fillRange(0, 2 * B, B, 0.5f);
              t.findFiniteBlocks();
          }, "1111" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SampleBlocks take(1, static_cast<int>(4 * B));
        take.fillRange(0, 0, 4 * B, 0.125f);
        // Sample 7 of block 2 is the only one that is not finite, which keeps that block from
        // being marked.
        take.setSample(0, static_cast<int>(2 * B) + 7, nan);
        EXPECT_EQ(known(take), "0000") << "known before any search";
        take.findFiniteBlocks();
        // Taken after the search, so it carries the marks along. It must still read "1101" after
        // `take` has changed.
        const SampleBlocks copy = take;
        c.change(take);
        EXPECT_EQ(known(take), c.expected);
        EXPECT_EQ(known(copy), "1101") << "a write into one value changed what its copy knows";
    }

    // A block with an infinity is never known finite, and neither is silence written over.
    SampleBlocks loud(1, 10);
    loud.setSample(0, 3, -inf);
    loud.findFiniteBlocks();
    EXPECT_FALSE(loud.isKnownFinite(0, 0));
    // Nothing has been searched here: a missing block is known to be finite from the start.
    SampleBlocks silent(1, static_cast<int>(B));
    EXPECT_TRUE(silent.isKnownFinite(0, 0)) << "a missing block reads as silence";
}

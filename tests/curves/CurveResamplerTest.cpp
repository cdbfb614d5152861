/*
 * Pins how curves, masks and row matrices are stretched or squeezed to a new length. Output i
 * reads source position i * (n - 1) / (length - 1), so both ends line up; the variants differ in
 * whether they blend the two neighbours, take the floor or round. Exact equality is used
 * throughout, which makes rounding and the order of float operations part of the contract.
 */
#include "curves/CurveResampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace
{
using Curve = std::vector<float>;
using Matrix = std::vector<std::vector<float>>;

TEST(CurveResamplerTest, LinearAlignsBothEnds)
{
    struct Case
    {
        const char* name;
        Curve input;
        int length;
        Curve expected;
    };
    // Stretching two values to three puts the middle output at position 0.5, hence 5. Length one
    // has no second end to align, so it must avoid dividing by length - 1 and takes the first
    // value.
    const std::vector<Case> cases = {
        { "stretch", { 0, 10 }, 3, { 0, 5, 10 } },
        { "squeeze", { 0, 10, 20 }, 2, { 0, 20 } },
        { "one value repeated", { 7 }, 4, { 7, 7, 7, 7 } },
        { "empty source gives zeros", {}, 3, { 0, 0, 0 } },
        { "zero length", { 1, 2 }, 0, {} },
        { "negative length", { 1, 2 }, -4, {} },
        { "length one takes the first value", { 1, 2, 3 }, 1, { 1 } },
        { "same length is unchanged", { 3, -1, 4 }, 3, { 3, -1, 4 } },
        { "stretch 3 to 5", { 0, 4, 8 }, 5, { 0, 2, 4, 6, 8 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(CurveResampler::resampleLinear(c.input, c.length), c.expected) << c.name;
}

TEST(CurveResamplerTest, LinearUsesSinglePrecisionPositions)
{
    // 50 values to 40: position i * 49 * (1/39) in float; the last output is the last input.
    Curve ramp(50);
    // Squares give each pair of neighbours a different slope, so a wrong index or fraction shows
    // up, and they stay exact in float.
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<float>(i * i);
    const auto out = CurveResampler::resampleLinear(ramp, 40);
    ASSERT_EQ(out.size(), 40u);
    const float reciprocal = 1.0f / 39.0f;
    for (int i = 0; i < 40; ++i)
    {
        // Multiplying by the rounded reciprocal can differ in the last bit from dividing by 39, so
        // the expectation repeats the same operations in the same order.
        const float pos = static_cast<float>(i) * 49.0f * reciprocal;
        const int idx = std::min(static_cast<int>(pos), 49);
        const int next = std::min(idx + 1, 49);
        const float frac = pos - static_cast<float>(idx);
        const float a = ramp[static_cast<size_t>(idx)];
        EXPECT_EQ(out[static_cast<size_t>(i)], a + (ramp[static_cast<size_t>(next)] - a) * frac) << i;
    }
    EXPECT_EQ(out.back(), ramp.back());
}

TEST(CurveResamplerTest, NearestMaskTakesTheFloor)
{
    // Positions 0, 0.5 and 1 floor to 0, 0 and 1. The row-based nearest variants round 0.5 up
    // instead.
    EXPECT_EQ(CurveResampler::resampleNearest({ false, true }, 3), (std::vector<bool> { false, false, true }));
    EXPECT_EQ(CurveResampler::resampleNearest({}, 2), (std::vector<bool> { false, false }));
    EXPECT_EQ(CurveResampler::resampleNearest({ true }, 3), (std::vector<bool> { true, true, true }));
    EXPECT_EQ(CurveResampler::resampleNearest({ true, false, false }, 1), (std::vector<bool> { true }));
    EXPECT_TRUE(CurveResampler::resampleNearest({ true }, 0).empty());
}

TEST(CurveResamplerTest, MatrixResampling)
{
    const Matrix two { { 0, 10 }, { 10, 30 } };
    EXPECT_EQ(CurveResampler::resampleLinear2D(two, 3), (Matrix { { 0, 10 }, { 5, 20 }, { 10, 30 } }));
    // Halves round away from zero: position 0.5 picks row 1.
    EXPECT_EQ(CurveResampler::resampleNearest2D(two, 3), (Matrix { { 0, 10 }, { 10, 30 }, { 10, 30 } }));

    // Rows narrower than the first read as zeros; wider rows are cut to the first row's width.
    const Matrix ragged { { 2, 4 }, { 6 }, { 8, 8, 8 } };
    // The second output lies halfway between { 2, 4 } and { 6 }, read as { 6, 0 }, which gives {
    // 4, 2 }.
    EXPECT_EQ(CurveResampler::resampleLinear2D(ragged, 5), (Matrix { { 2, 4 }, { 4, 2 }, { 6, 0 }, { 7, 4 }, { 8, 8 } }));
    EXPECT_EQ(CurveResampler::resampleNearest2D(ragged, 2), (Matrix { { 2, 4 }, { 8, 8 } }));

    EXPECT_TRUE(CurveResampler::resampleLinear2D(two, 0).empty());
    // With no source rows the requested row count is still honoured, but the rows have no width.
    EXPECT_EQ(CurveResampler::resampleLinear2D({}, 2), (Matrix { {}, {} }));
    EXPECT_EQ(CurveResampler::resampleNearest2D({ { 1, 2 } }, 2), (Matrix { { 1, 2 }, { 1, 2 } }));
    EXPECT_EQ(CurveResampler::resampleLinear2D(ragged, 1), (Matrix { { 2, 4 } }));
}

TEST(CurveResamplerTest, NearestRangeReadsOnlyItsRows)
{
    const Matrix rows { { 0 }, { 1 }, { 2 }, { 3 } };
    // Three rows from row 1 give offsets 0, 0.5, 1, 1.5 and 2, rounded to 0, 1, 1, 2 and 2; adding
    // the first row selects 1, 2, 2, 3 and 3.
    EXPECT_EQ(CurveResampler::resampleNearest2DRange(rows, 1, 3, 5), (Matrix { { 1 }, { 2 }, { 2 }, { 3 }, { 3 } }));
    EXPECT_EQ(CurveResampler::resampleNearest2DRange(rows, 2, 1, 2), (Matrix { { 2 }, { 2 } }));
    EXPECT_EQ(CurveResampler::resampleNearest2DRange(rows, 1, 3, 1), (Matrix { { 1 } }));

    struct Invalid
    {
        int first, count, length;
    };
    // The first case asks for rows 2 to 4 of only four. In the last one first + count exceeds the
    // int range, so a bounds check that simply adds them would overflow.
    for (const auto& c : std::vector<Invalid> { { 2, 3, 4 }, { -1, 2, 2 }, { 0, 0, 2 }, { 0, 2, 0 }, { 4, 1, 1 },
                                                { 1, 2147483647, 3 } })
        EXPECT_TRUE(CurveResampler::resampleNearest2DRange(rows, c.first, c.count, c.length).empty())
            << c.first << "," << c.count << "," << c.length;
}
} // namespace

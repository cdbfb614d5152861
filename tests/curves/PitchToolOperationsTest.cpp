/*
 * Checks the arithmetic on pitch delta curves: tilting, scaling, and pulling the ends towards a
 * target value. A table drives the combined function, and its expected values also pin the order
 * scale, tilt, smooth. A second test calls the single functions with pivots, sides and lengths at
 * and beyond their limits. Curves are mostly compared through a helper that allows an error of
 * 1e-5 per value.
 */
#include "curves/PitchToolOperations.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
using Curve = std::vector<float>;
using Context = PitchToolOperations::AdjacentNoteContext;

void expectCurveNear(const Curve& actual, const Curve& expected, const char* name)
{
    // A size mismatch ends only this helper, before the loop could index past the shorter curve;
    // the remaining cases still run.
    ASSERT_EQ(actual.size(), expected.size()) << name;
    for (size_t i = 0; i < actual.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], 1e-5f) << name << " at " << i;
}

TEST(PitchToolOperationsTest, ApplyAllTransformations)
{
    struct Case
    {
        const char* name;
        Curve delta;
        float tiltLeft, tiltRight, variance;
        int smoothLeft, smoothRight;
        Context context;
        Curve expected;
    };
    const Context none {};
    // At distance i from the edge the curve keeps the weight 1 - exp(-2 (i / n)^2): n = 3 gives 0,
    // 0.19926 and 0.58889. n is cut to the curve's length, so 10 on two values acts as 2 and gives
    // 1 - exp(-0.5) = 0.39347. Where variance and tilt meet, 2 × 0.5 + 1 = 2.
    const std::vector<Case> cases = {
        { "left tilt fades to the last frame", Curve(5, 0.0f), 1, 0, 1, 0, 0, none, { 1, 0.75f, 0.5f, 0.25f, 0 } },
        { "right tilt grows to the last frame", Curve(5, 0.0f), 0, 2, 1, 0, 0, none, { 0, 0.5f, 1, 1.5f, 2 } },
        { "variance below the threshold", { 2, -2 }, 0, 0, 1.0005f, 0, 0, none, { 2, -2 } },
        { "tilt below the threshold", { 2, -2 }, 0.0009f, -0.0009f, 1, 0, 0, none, { 2, -2 } },
        { "variance halves", { 2, -2 }, 0, 0, 0.5f, 0, 0, none, { 1, -1 } },
        { "negative variance inverts", { 2, -2 }, 0, 0, -1, 0, 0, none, { -2, 2 } },
        { "variance does not scale the tilt", { 2, 2 }, 1, 0, 0.5f, 0, 0, none, { 2, 1 } },
        { "left smoothing without neighbour pulls to 0", Curve(5, 1.0f), 0, 0, 1, 3, 0, none, { 0, 0.19926f, 0.58889f, 1, 1 } },
        { "left smoothing towards the neighbour", Curve(5, 1.0f), 0, 0, 1, 3, 0, { true, false, 3.0f, 0 }, { 3, 2.60148f, 1.82222f, 1, 1 } },
        { "right smoothing towards the neighbour", Curve(5, 1.0f), 0, 0, 1, 0, 3, { false, true, 0, -1.0f }, { 1, 1, 0.17778f, -0.60148f, -1 } },
        { "right target ignored without the flag", Curve(3, 1.0f), 0, 0, 1, 0, 1, { false, false, 9, 9 }, { 1, 1, 0 } },
        { "smoothing lands on the target despite tilt", Curve(4, 0.0f), 2, 2, 1, 1, 1, { true, true, -1, 5 }, { -1, 2, 2, 5 } },
        { "smoothing longer than the note covers it all", { 1, 1 }, 0, 0, 1, 10, 0, none, { 0, 0.39347f } },
        { "one value is never tilted", { 0.5f }, 3, 3, 1, 0, 0, none, { 0.5f } },
        { "one value becomes the smoothing target", { 0.5f }, 0, 0, 1, 0, 2, { false, true, 0, 4 }, { 4 } },
        { "empty stays empty", {}, 1, 1, 2, 3, 3, none, {} },
    };
    for (const auto& c : cases)
        expectCurveNear(PitchToolOperations::applyAllTransformations(c.delta, c.tiltLeft, c.tiltRight, c.variance,
                                                                     c.smoothLeft, c.smoothRight, c.context),
                        c.expected, c.name);
}

TEST(PitchToolOperationsTest, SingleOperations)
{
    // The offset is zero at the pivot. A pivot outside 0 to 1 acts like the nearer bound, so 7
    // gives a line from -1 up to 0.
    expectCurveNear(PitchToolOperations::tiltDeltaPitch(Curve(5, 0.0f), 0.5f, 1), { -1, -0.5f, 0, 0.5f, 1 }, "centre pivot");
    expectCurveNear(PitchToolOperations::tiltDeltaPitch(Curve(5, 0.0f), 0, 1), { 0, 0.25f, 0.5f, 0.75f, 1 }, "pivot 0");
    expectCurveNear(PitchToolOperations::tiltDeltaPitch(Curve(5, 0.0f), -2, 1), { 0, 0.25f, 0.5f, 0.75f, 1 }, "pivot below 0");
    expectCurveNear(PitchToolOperations::tiltDeltaPitch(Curve(5, 0.0f), 7, 1), { -1, -0.75f, -0.5f, -0.25f, 0 }, "pivot above 1");
    expectCurveNear(PitchToolOperations::tiltDeltaPitch({ 3 }, 0.5f, 1), { 3 }, "single value");

    // The mean here is -1/3; scaling around it would turn the 2 into about 0.83 instead of 1.
    expectCurveNear(PitchToolOperations::reduceVariance({ 2, -4, 1 }, 0.5f), { 1, -2, 0.5f }, "no centring");

    const Curve ones(4, 1.0f);
    // A side other than 0 or 1, or a length of 0, must return the curve unchanged, hence the exact
    // comparison.
    EXPECT_EQ(PitchToolOperations::smoothBoundary(ones, 2, 3, 0), ones);
    EXPECT_EQ(PitchToolOperations::smoothBoundary(ones, -1, 3, 0), ones);
    EXPECT_EQ(PitchToolOperations::smoothBoundary(ones, 0, 0, 0), ones);
    expectCurveNear(PitchToolOperations::smoothBoundary(ones, 1, 2, 3), { 1, 1, 2.21306f, 3 }, "right side");

    EXPECT_EQ(PitchToolOperations::computeMean({ 1, 2, 6 }), 3.0f);
    EXPECT_EQ(PitchToolOperations::computeMean({}), 0.0f);
}
} // namespace

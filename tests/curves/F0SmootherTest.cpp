#include "curves/F0Smoother.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{
using Curve = std::vector<float>;
using Mask = std::vector<bool>;

struct OutlierCase
{
    const char* name;
    Curve input;
    float threshold;
    Curve expected;
};

TEST(F0SmootherTest, RemoveOutliersComparesAgainstTheUncorrectedInput)
{
    const std::vector<OutlierCase> cases = {
        { "spike then settled", { 100, 200, 100, 100 }, 1.5f, { 100, 100, 150, 100 } },
        { "spike at the end keeps the previous value", { 100, 200, 100 }, 1.5f, { 100, 100, 200 } },
        { "ratio of exactly 1.5 is kept", { 100, 150 }, 1.5f, { 100, 150 } },
        { "ratio just above 1.5 is an outlier", { 100, 150.01f }, 1.5f, { 100, 100 } },
        { "downward ratio of exactly 1/1.5 is kept", { 150, 100 }, 1.5f, { 150, 100 } },
        { "unvoiced neighbours are never compared", { 0, 300, 0, 100 }, 1.5f, { 0, 300, 0, 100 } },
        { "unvoiced follower gives the previous value", { 100, 400, 0 }, 1.5f, { 100, 100, 0 } },
        { "single frame", { 440 }, 1.5f, { 440 } },
        { "empty", {}, 1.5f, {} },
        { "non-positive threshold judges nothing", { 100, 400, 100 }, 0.0f, { 100, 400, 100 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(F0Smoother::removeOutliers(c.input, c.threshold), c.expected) << c.name;
}

TEST(F0SmootherTest, MedianFilterTakesTheMedianOfVoicedValuesAroundEachFrame)
{
    struct Case
    {
        const char* name;
        Curve input;
        int window;
        Curve expected;
    };
    const std::vector<Case> cases = {
        { "lone voiced frame spreads two frames each way", { 0, 0, 0, 200, 0, 0, 0 }, 5, { 0, 200, 200, 200, 200, 200, 0 } },
        { "window 4 covers five frames like window 5", { 0, 0, 0, 200, 0, 0, 0 }, 4, { 0, 200, 200, 200, 200, 200, 0 } },
        { "even count averages the two middle values", { 100, 200, 0, 0, 0 }, 3, { 150, 150, 200, 0, 0 } },
        { "odd and even counts near the ends", { 100, 300, 200, 900, 150 }, 5, { 200, 250, 200, 250, 200 } },
        { "window 0 returns the input", { 100, 300, 0 }, 0, { 100, 300, 0 } },
        { "negative window returns the input", { 100, 300, 0 }, -3, { 100, 300, 0 } },
        { "window far wider than the curve", { 100, 0, 300 }, 1000000, { 200, 200, 200 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(F0Smoother::medianFilter(c.input, c.window), c.expected) << c.name;
}

TEST(F0SmootherTest, SmoothTransitionsWeighsOnlyVoicedNeighbours)
{
    const float w = std::exp(-0.25f);

    const auto all = F0Smoother::smoothTransitions({ 100, 200, 100 }, { true, true, true }, 3);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_NEAR(all[0], (100 + 200 * w) / (1 + w), 1e-3);
    EXPECT_NEAR(all[1], (200 + 200 * w) / (1 + 2 * w), 1e-3);
    EXPECT_NEAR(all[2], (100 + 200 * w) / (1 + w), 1e-3);

    // A masked-off neighbour neither contributes nor changes; zeros are ignored as neighbours.
    const auto masked = F0Smoother::smoothTransitions({ 100, 200, 0, 300 }, { true, false, true, true }, 3);
    EXPECT_EQ(masked, (Curve { 100, 200, 0, 300 }));

    EXPECT_EQ(F0Smoother::smoothTransitions({ 100, 200 }, { true }, 3), (Curve { 100, 200 }));
    EXPECT_TRUE(F0Smoother::smoothTransitions({}, {}, 3).empty());
}

TEST(F0SmootherTest, InterpolateUnvoicedFillsOnlyShortClosedGaps)
{
    // left anchor 100 at frame 1, right anchor 200 at frame 6: the ramp reaches 200 one frame after the gap.
    const Curve f0 { 50, 100, 0, 0, 0, 0, 200, 0 };
    const Mask mask { true, true, false, false, false, false, true, false };
    const auto filled = F0Smoother::interpolateUnvoiced(f0, mask, 5);
    EXPECT_EQ(filled, (Curve { 50, 100, 100, 125, 150, 175, 200, 0 }));

    // Too long a gap stays as it was.
    EXPECT_EQ(F0Smoother::interpolateUnvoiced(f0, mask, 3), f0);

    // Anchors skip voiced frames without a value; a gap at the start has no left side.
    const auto skipped = F0Smoother::interpolateUnvoiced({ 0, 80, 0, 0, 160 }, { false, true, true, false, true }, 5);
    EXPECT_EQ(skipped, (Curve { 0, 80, 0, 80, 160 }));

    // Gaps touching either end are never filled, even with anchors available by value.
    EXPECT_EQ(F0Smoother::interpolateUnvoiced({ 7, 100, 7 }, { false, true, false }, 5), (Curve { 7, 100, 7 }));
    EXPECT_EQ(F0Smoother::interpolateUnvoiced({ 1, 2 }, { true }, 5), (Curve { 1, 2 }));
}

TEST(F0SmootherTest, SmoothF0RunsThePassesInOrder)
{
    EXPECT_TRUE(F0Smoother::smoothF0({}, {}).empty());
    EXPECT_EQ(F0Smoother::smoothF0({ 321 }, { true }), (Curve { 321 }));
    EXPECT_EQ(F0Smoother::smoothF0(Curve(9, 0.0f), Mask(9, false)), Curve(9, 0.0f));

    Curve lone(9, 0.0f);
    lone[4] = 200;
    Mask loneMask(9, false);
    loneMask[4] = true;
    EXPECT_EQ(F0Smoother::smoothF0(lone, loneMask), (Curve { 0, 0, 200, 200, 200, 200, 200, 0, 0 }));

    // Two runs of 200 Hz around an unvoiced gap: the median pass fills two frames on each side,
    // the gap pass joins a gap of 5 but leaves the middle of a gap of 6 at zero.
    const auto runsAroundGap = [](int gap) {
        Curve f0(20 + static_cast<size_t>(gap), 200.0f);
        Mask mask(f0.size(), true);
        for (int i = 10; i < 10 + gap; ++i)
        {
            f0[static_cast<size_t>(i)] = 0.0f;
            mask[static_cast<size_t>(i)] = false;
        }
        return F0Smoother::smoothF0(f0, mask);
    };
    // The Gaussian mean of equal values may round by an ulp, hence the tolerance.
    const auto joined = runsAroundGap(5);
    for (size_t i = 0; i < joined.size(); ++i)
        EXPECT_NEAR(joined[i], 200.0f, 1e-3f) << i;
    const auto apart = runsAroundGap(6);
    ASSERT_EQ(apart.size(), 26u);
    for (size_t i = 0; i < apart.size(); ++i)
        EXPECT_NEAR(apart[i], i == 12 || i == 13 ? 0.0f : 200.0f, 1e-3f) << i;
}

// A low voice whose detector locks onto a harmonic for a few frames: the smoothed curve must not
// climb towards the harmonic, while real leaps keep their height.
TEST(F0SmootherTest, SmoothF0DropsShortHarmonicRunsButKeepsRealLeaps)
{
    struct Case
    {
        const char* name;
        Curve middle;  // between two steady stretches of 85 Hz
        float highest; // the smoothed curve's highest pitch
    };
    const float h = 85.0f * 6.0f;
    const std::vector<Case> cases = {
        { "three frames on the sixth harmonic", { h, h, h }, 85 },
        { "one frame on the fifth harmonic", { 425 }, 85 },
        { "harmonic run entered and left by glide frames", { 215, h, h, h, h, 215 }, 85 },
        { "harmonic run after a short unvoiced gap", { 0, 0, h, h, h }, 85 },
        { "sung octave held six frames", Curve(6, 170.0f), 170 },
        { "leap of a twelfth held past the run limit", Curve(8, 255.0f), 255 },
    };
    for (const auto& c : cases)
    {
        Curve f0(12, 85.0f);
        f0.insert(f0.end(), c.middle.begin(), c.middle.end());
        f0.insert(f0.end(), 12, 85.0f);
        Mask mask(f0.size());
        for (size_t i = 0; i < f0.size(); ++i)
            mask[i] = f0[i] > 0.0f;
        const auto smoothed = F0Smoother::smoothF0(f0, mask);
        const float highest = *std::max_element(smoothed.begin(), smoothed.end());
        EXPECT_NEAR(1200.0f * std::log2(highest / c.highest), 0.0f, 50.0f) << c.name << ": " << highest << " Hz";
    }
}

TEST(F0SmootherTest, RemoveHarmonicRunsGlidesBetweenAgreeingSides)
{
    struct Case
    {
        const char* name;
        Curve input;
        Curve expected;
    };
    // 100 -> 105.9 Hz is one semitone: the run's frames take the equal-ratio steps between the sides.
    const float up = std::pow(2.0f, 1.0f / 36.0f);
    const std::vector<Case> cases = {
        { "run between two sides a semitone apart",
          { 100, 500, 500, 105.946f },
          { 100, 100 * up, 100 * up * up, 105.946f } },
        { "unvoiced frames in the gap stay unvoiced", { 100, 0, 0, 300, 100 }, { 100, 0, 0, 100, 100 } },
        { "gap longer than allowed", { 100, 0, 0, 0, 300, 100 }, { 100, 0, 0, 0, 300, 100 } },
        { "run longer than allowed", { 100, 300, 300, 300, 300, 300, 100 }, { 100, 300, 300, 300, 300, 300, 100 } },
        { "blended frames at both ends of the run", { 100, 220, 500, 500, 230, 100 }, Curve(6, 100.0f) },
        { "real rise beside a harmonic run",
          { 100, 112.25f, 112.25f, 500, 500, 100 },
          { 100, 112.25f, 112.25f, 500, 500, 100 } },
        { "sides two semitones apart", { 100, 300, 112.25f }, { 100, 300, 112.25f } },
        { "dip below the sides", { 300, 100, 300 }, { 300, 100, 300 } },
        { "jump of twice the pitch", { 100, 200, 200, 100 }, { 100, 200, 200, 100 } },
        // With one side only a run may be a voiced consonant or a voice ringing on.
        { "run starting the voicing", { 0, 300, 290, 100, 101, 100 }, { 0, 300, 290, 100, 101, 100 } },
        { "run ending the voicing", { 100, 100, 100, 300 }, { 100, 100, 100, 300 } },
        { "empty", {}, {} },
    };
    for (const auto& c : cases)
    {
        const auto out = F0Smoother::removeHarmonicRuns(c.input, 4, 2);
        ASSERT_EQ(out.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_NEAR(out[i], c.expected[i], 1e-2f) << c.name << " frame " << i;
    }
}

TEST(F0SmootherTest, UtilityOperations)
{
    const Curve values { 0, 3, 1, 2 };
    EXPECT_EQ(F0Smoother::getMedian(values, 0, 3), 2.0f);
    EXPECT_EQ(F0Smoother::getMedian(values, 2, 1), 0.0f);
    EXPECT_EQ(F0Smoother::getMedian(values, -5, 10), 2.0f);
    EXPECT_EQ(F0Smoother::getMedian({ 0, 4, 8, 0 }, 0, 3), 6.0f);
    EXPECT_EQ(F0Smoother::getMedian({ 0, 0 }, 0, 1), 0.0f);
    EXPECT_EQ(F0Smoother::getMedian({}, 0, 3), 0.0f);

    struct Jump
    {
        float from, to, ratio;
        bool expected;
    };
    const std::vector<Jump> jumps = {
        { 0, 500, 1.2f, true },     { 100, -1, 1.2f, true },  { 100, 121, 1.2f, false },
        { 100, 84, 1.2f, true },    { 100, 83, 1.2f, false }, { 100, 120, 1.2f, true },
        { INFINITY, INFINITY, 2.0f, false },
    };
    for (const auto& j : jumps)
        EXPECT_EQ(F0Smoother::isReasonableJump(j.from, j.to, j.ratio), j.expected) << j.from << " -> " << j.to;
}
} // namespace

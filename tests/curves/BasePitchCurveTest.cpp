/*
 * Checks the base pitch curve against fixed numbers and against a slow second implementation.
 * Segments become a pitch step on a one-millisecond grid, an 81-tap kernel smooths the step, and
 * linear interpolation reads it at output frames about 11.61 ms apart. Hand-made cases pin the
 * kernel, the glide, the tie order and the edge inputs, while a seeded random test compares both
 * implementations with exact float equality, so even a reordered sum or a changed precision can
 * fail it. Conversions between Hz and semitones are tested separately.
 */
#include "curves/BasePitchCurve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

namespace
{
using Segment = BasePitchCurve::NoteSegment;
using Curve = std::vector<float>;

// A literal, unoptimised form of the base curve: full grid, per-output 81-tap sum with clamped
// indices. The library must agree with it bit for bit.
Curve referenceBase(std::vector<Segment> segments, int frameCount)
{
    if (frameCount < 1 || segments.empty())
        return {};
    std::stable_sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) {
        return a.startFrame != b.startFrame ? a.startFrame < b.startFrame : a.endFrame < b.endFrame;
    });
    // Starting from 0 keeps the grid valid when the ends are negative: a segment ending at frame
    // -10 still gets the 80 ms tail, so last is 80.
    int maxEnd = 0;
    for (const auto& s : segments)
        maxEnd = std::max(maxEnd, s.endFrame);
    const int last = static_cast<int>(std::round(maxEnd * 11.609977324263038 + 80.0));

    std::vector<double> step(static_cast<size_t>(last + 1));
    size_t j = 0;
    for (int i = 0; i <= last; ++i)
    {
        // The sample is stored before the switch is tested, so a new pitch shows one millisecond
        // late. With a midpoint at frame 25 (290.25 ms), i = 291 is the first to pass it and
        // step[292] is the first to hold the next pitch. At most one segment is passed per
        // millisecond, even if several midpoints are already behind.
        step[static_cast<size_t>(i)] = segments[j].pitch;
        if (j + 1 < segments.size()
            && i * 0.001 > (segments[j].endFrame * 0.011609977324263039 + segments[j + 1].startFrame * 0.011609977324263039) / 2)
            ++j;
    }
    const auto& w = BasePitchCurve::getCosineKernel();
    std::vector<double> smooth(step.size());
    for (int i = 0; i <= last; ++i)
    {
        double acc = 0.0;
        // The window runs from 40 ms before i to 40 ms after it. Clamping repeats the first or
        // last step value at the borders, so a constant pitch stays constant there instead of
        // fading towards zero.
        for (int k = 0; k <= 80; ++k)
            acc += w[static_cast<size_t>(k)] * step[static_cast<size_t>(std::clamp(i - 40 + k, 0, last))];
        smooth[static_cast<size_t>(i)] = acc;
    }
    Curve out(static_cast<size_t>(frameCount));
    for (int f = 0; f < frameCount; ++f)
    {
        const double x = f * 11.609977324263038;
        // Frame 10 lies at 116.0998 ms, so it mixes samples 116 and 117 with about 0.1 of the
        // second. From the last sample on there is no right neighbour, and the final value is held
        // however many frames are asked for.
        const int p = static_cast<int>(x);
        out[static_cast<size_t>(f)] = static_cast<float>(
            p < last ? smooth[static_cast<size_t>(p)] + (smooth[static_cast<size_t>(p + 1)] - smooth[static_cast<size_t>(p)]) * (x - p)
                     : smooth[static_cast<size_t>(last)]);
    }
    return out;
}

TEST(BasePitchCurveTest, KernelIsANormalisedHalfCosine)
{
    const auto& kernel = BasePitchCurve::getCosineKernel();
    ASSERT_EQ(kernel.size(), 81u);
    // Equal addresses show that repeated calls share one kernel, which is why callers can hold it
    // by reference.
    EXPECT_EQ(&kernel, &BasePitchCurve::getCosineKernel());
    EXPECT_EQ(kernel, BasePitchCurve::createCosineKernel());

    double sum = 0.0;
    for (const double w : kernel)
        sum += w;
    EXPECT_NEAR(sum, 1.0, 1e-15);
    EXPECT_NEAR(kernel[40], 0.0196375, 1e-7);
    // The outer tap is tiny but not zero, because the double nearest to pi/2 has a cosine of about
    // 6.1e-17, here scaled by the centre weight 0.0196.
    EXPECT_NEAR(kernel[0], 1.2e-18, 0.1e-18);
    for (size_t i = 0; i < 40; ++i)
    {
        EXPECT_EQ(kernel[i], kernel[80 - i]) << i;
        EXPECT_LT(kernel[i], kernel[i + 1]) << i;
    }
}

// The kernel's bits on every platform: a C runtime whose cos is not correctly rounded near pi/2
// (or a compiler folding some taps at build time) must not change a single one.
TEST(BasePitchCurveTest, KernelHasTheSameBitsOnEveryPlatform)
{
    // Hexadecimal literals give the doubles exactly, with no decimal rounding. Index 40 is the
    // centre tap; the other 40 entries are checked a second time as the mirrored half.
    static constexpr double expectedHalf[41] = {
        0x1.62e674c4f6addp-60, 0x1.9435010f5a2d3p-11, 0x1.93e53a248ff04p-10, 0x1.2e8842b4bd09ap-9,
        0x1.92a67cec032d7p-9, 0x1.f625c69c7789ep-9, 0x1.2c6f6cb3cb496p-8, 0x1.5d555e9663e16p-8,
        0x1.8db16bb5a36c8p-8, 0x1.bd707d3f8c186p-8, 0x1.ec7fba59822cbp-8, 0x1.0d6647c86a04ap-7,
        0x1.24225b17ee467p-7, 0x1.3a6b1dba6d767p-7, 0x1.5037c3d3d37dep-7, 0x1.657fb285baf7cp-7,
        0x1.7a3a8354f8f56p-7, 0x1.8e60077a7ae65p-7, 0x1.a1e84b1e2790cp-7, 0x1.b4cb987a7cb44p-7,
        0x1.c7027ae7ac20ep-7, 0x1.d885c1cd04b71p-7, 0x1.e94e83777deb8p-7, 0x1.f9561fd44703cp-7,
        0x1.044b21872326ap-6, 0x1.0b847406c0047p-6, 0x1.12542d6bb4534p-6, 0x1.18b79d6799183p-6,
        0x1.1eac3e6a98b4dp-6, 0x1.242fb6a24210dp-6, 0x1.293fd8e717c78p-6, 0x1.2ddaa5987d931p-6,
        0x1.31fe4b66ad25bp-6, 0x1.35a9280a62b90p-6, 0x1.38d9c8e9f8d20p-6, 0x1.3b8eebabb20e8p-6,
        0x1.3dc77eb4f73c6p-6, 0x1.3f82a19657803p-6, 0x1.40bfa5641feb8p-6, 0x1.417e0cfb6787ep-6,
        0x1.41bd8d3374970p-6,
    };
    const auto& kernel = BasePitchCurve::getCosineKernel();
    ASSERT_EQ(kernel.size(), 81u);
    for (size_t i = 0; i < 41; ++i)
    {
        EXPECT_EQ(kernel[i], expectedHalf[i]) << i;
        EXPECT_EQ(kernel[80 - i], expectedHalf[i]) << 80 - i;
    }
}

TEST(BasePitchCurveTest, EmptyInputsAndSingleSegments)
{
    EXPECT_TRUE(BasePitchCurve::generateForNotes({ { 0, 10, 60 } }, 0).empty());
    EXPECT_TRUE(BasePitchCurve::generateForNotes({}, 10).empty());
    // A segment's pitch also covers the frames before its start and after its end, so frames 0 to
    // 4 already read 65.5 although the note begins at frame 10.
    EXPECT_EQ(BasePitchCurve::generateForNotes({ { 10, 20, 65.5f } }, 5), Curve(5, 65.5f));
    EXPECT_EQ(BasePitchCurve::generateForNote(10, 20, 65.5f, 300), Curve(300, 65.5f));
    EXPECT_EQ(BasePitchCurve::generateForNote(-50, -10, 48.25f, 12), Curve(12, 48.25f));
}

TEST(BasePitchCurveTest, TwoSegmentsGlideAroundTheMidpoint)
{
    const auto base = BasePitchCurve::generateForNotes({ { 0, 100, 60 }, { 100, 200, 62 } }, 220);
    ASSERT_EQ(base.size(), 220u);
    // The midpoint is frame 100, or 1161 ms, and the kernel reaches 40 ms, about 3.4 frames, to
    // each side. Only frames 97 to 103 can therefore mix the two pitches; the others must match
    // exactly.
    for (int f = 0; f <= 96; ++f)
        EXPECT_EQ(base[static_cast<size_t>(f)], 60.0f) << f;
    for (int f = 104; f < 220; ++f)
        EXPECT_EQ(base[static_cast<size_t>(f)], 62.0f) << f;
    // The late switch leaves the centre tap on the old pitch: the new one gets (1 - 0.0196) / 2 =
    // 0.49 of the weight, and 60 + 2 * 0.49 = 60.98 rather than 61.
    EXPECT_NEAR(base[100], 60.98f, 0.01f);
    for (int f = 96; f < 104; ++f)
        EXPECT_LT(base[static_cast<size_t>(f)], base[static_cast<size_t>(f + 1)]) << f;
}

TEST(BasePitchCurveTest, SegmentOrderDoesNotMatter)
{
    const std::vector<Segment> ordered { { 0, 50, 60 }, { 0, 80, 64 }, { 90, 150, 57 } };
    const std::vector<Segment> shuffled { { 90, 150, 57 }, { 0, 80, 64 }, { 0, 50, 60 } };
    const auto base = BasePitchCurve::generateForNotes(ordered, 200);
    EXPECT_EQ(BasePitchCurve::generateForNotes(shuffled, 200), base);

    // Equal starts are ordered by their ends: the shorter one switches at the midpoint of its end
    // (frame 50) and the next start (frame 0), i.e. at frame 25.
    EXPECT_EQ(base[15], 60.0f);
    EXPECT_EQ(base[35], 64.0f);

    // Overlapping segments still switch once, midway between the earlier end and the later start.
    const auto overlap = BasePitchCurve::generateForNotes({ { 0, 120, 60 }, { 80, 200, 70 } }, 200);
    // The switch is at (120 + 80) / 2 = frame 100. Ten frames are 116 ms, well outside the
    // kernel's reach, so both probes read a pure pitch.
    EXPECT_EQ(overlap[90], 60.0f);
    EXPECT_EQ(overlap[110], 70.0f);
}

TEST(BasePitchCurveTest, MatchesTheLiteralComputationBitForBit)
{
    std::mt19937 rng(1234);
    for (int trial = 0; trial < 40; ++trial)
    {
        std::vector<Segment> segments;
        const int count = 1 + static_cast<int>(rng() % 25);
        int cursor = static_cast<int>(rng() % 20) - 10;
        const float pitches[] = { 55.0f, 57.5f, 60.0f, 62.25f, 64.0f };
        for (int i = 0; i < count; ++i)
        {
            const int start = cursor + static_cast<int>(rng() % 30) - 8; // gaps, touching and overlapping
            const int length = static_cast<int>(rng() % 60);             // includes empty segments
            // About a quarter of the segments repeat the previous pitch, which gives boundaries
            // where the owner changes but the value does not.
            const float pitch = (rng() % 4 == 0) ? segments.empty() ? 60.0f : segments.back().pitch
                                                  : pitches[rng() % 5] + static_cast<float>(rng() % 100) * 0.01f;
            segments.push_back({ start, start + length, pitch });
            cursor = start + length;
        }
        std::shuffle(segments.begin(), segments.end(), rng);
        // The cursor can be negative here, so the lower bound of 2 keeps the modulus positive.
        // Adding 40 frames lets some curves run past the grid, whose tail is only about 7 frames
        // long.
        const int frameCount = 1 + static_cast<int>(rng() % static_cast<unsigned>(std::max(cursor + 40, 2)));
        const auto expected = referenceBase(segments, frameCount);
        const auto actual = BasePitchCurve::generateForNotes(segments, frameCount);
        ASSERT_EQ(actual.size(), expected.size());
        for (size_t f = 0; f < actual.size(); ++f)
            ASSERT_EQ(actual[f], expected[f]) << "trial " << trial << " frame " << f;
    }
}

TEST(BasePitchCurveTest, FarAwayNoteEndDoesNotBlowUpTheGrid)
{
    // A corrupt end frame must not make the curve allocate a grid of billions of milliseconds.
    const auto started = std::chrono::steady_clock::now();
    const auto base = BasePitchCurve::generateForNotes({ { 0, 50, 60 }, { 100, 2000000000, 62 } }, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    ASSERT_EQ(base.size(), 200u);
    EXPECT_EQ(base[0], 60.0f);
    EXPECT_EQ(base[199], 62.0f);
    // The final segment's end sets only the grid length, not a switch point. Any end far enough
    // past frame 199 gives the same 200 values, so the reference can use 400 and stay small.
    EXPECT_EQ(base, referenceBase({ { 0, 50, 60 }, { 100, 400, 62 } }, 200));
}

TEST(BasePitchCurveTest, DeltaAndShiftConversions)
{
    // 880 Hz is MIDI note 81, hence 81 - 69 = 12. A frame of 0 Hz has no logarithm to take and
    // must give exactly 0.
    const auto delta = BasePitchCurve::calculateDeltaPitch({ 440, 0, 880 }, { 69, 69, 69 }, 0);
    ASSERT_EQ(delta.size(), 3u);
    EXPECT_NEAR(delta[0], 0.0f, 1e-5f);
    EXPECT_EQ(delta[1], 0.0f);
    EXPECT_NEAR(delta[2], 12.0f, 1e-5f);
    EXPECT_EQ(BasePitchCurve::calculateDeltaPitch({ 440, 0, 880 }, { 69, 69, 69 }, 2), (Curve { 0, 0, 0 }));
    EXPECT_EQ(BasePitchCurve::calculateDeltaPitch({ 440, 440 }, { 69, 69 }, -1)[0], 0.0f);
    EXPECT_TRUE(BasePitchCurve::calculateDeltaPitch({}, { 69 }, 0).empty());

    // 69 + 12 = 81 gives 880 Hz and 57 + 12 = 69 gives 440 Hz. The third frame has no base value
    // and reads 0 Hz.
    const auto hz = BasePitchCurve::applyBasePitchChange({ 69, 57 }, 12, 3);
    ASSERT_EQ(hz.size(), 3u);
    EXPECT_NEAR(hz[0], 880.0f, 1e-3f);
    EXPECT_NEAR(hz[1], 440.0f, 1e-3f);
    EXPECT_EQ(hz[2], 0.0f);
    EXPECT_TRUE(BasePitchCurve::applyBasePitchChange({ 69 }, 0, 0).empty());
    EXPECT_TRUE(BasePitchCurve::applyBasePitchChange({ 69 }, 0, -1).empty());
    // A base of 0 is a real pitch, MIDI note 0, and must not be mistaken for a missing value.
    EXPECT_NEAR(BasePitchCurve::applyBasePitchChange({ 0 }, 0, 1)[0], 8.176f, 1e-3f);
}
} // namespace

/*
 * Tests the frame span and per-frame weights that tell how far the base curve follows when some
 * notes are shifted together. Affected notes form a 0/1 step on the base curve's millisecond grid,
 * the same kernel smooths it, and the result is sampled per frame over one span covering all
 * affected notes. Three kinds of check support each other: hand-computed spans, an exact
 * comparison with a literal reference, and a looser comparison with the real change between two
 * generated base curves. The predicates in the random tests identify a note by its address, so
 * they depend on receiving the original elements.
 */
#include "curves/BasePitchPreview.h"

#include "curves/BasePitchCurve.h"
#include "model/Note.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace
{
// One pitch suffices for all notes, since spans and weights depend on timing, rests and the
// affected marks alone.
std::vector<Note> notesAt(const std::vector<std::pair<int, int>>& spans)
{
    std::vector<Note> notes;
    for (const auto& [start, end] : spans)
        notes.emplace_back(start, end, 60.0f);
    return notes;
}

// Marks the notes whose start frame is listed.
std::function<bool(const Note&)> startsAt(std::vector<int> starts)
{
    // The list is captured by value because the returned function outlives this call. Notes that
    // share a start frame are marked together.
    return [starts](const Note& note) {
        return std::find(starts.begin(), starts.end(), note.startFrame) != starts.end();
    };
}

// The value for "nothing to preview" is -1 for both frames with no weights, which cannot be
// confused with a span starting at frame 0.
void expectNoSpan(const BasePitchPreviewRange& range, const char* name)
{
    EXPECT_EQ(range.startFrame, -1) << name;
    EXPECT_EQ(range.endFrame, -1) << name;
    EXPECT_TRUE(range.weights.empty()) << name;
}

float weightAt(const BasePitchPreviewRange& range, int frame)
{
    // Weight 0 belongs to startFrame, not to frame 0. A frame outside the span makes at() throw,
    // as a negative difference turns into a huge index.
    return range.weights.at(static_cast<size_t>(frame - range.startFrame));
}

// The preview computed literally, millisecond by millisecond over the whole step and smoothing
// ranges. The library must agree with it bit for bit.
BasePitchPreviewRange referencePreview(const std::vector<Note>& notes, int frameCount,
                                       const std::function<bool(const Note&)>& isAffected)
{
    struct P
    {
        int start, end;
        bool affected;
    };
    std::vector<P> ps;
    // Rests are dropped before neighbours are determined, so a midpoint can join two sung notes
    // across a rest. The predicate is asked here, before sorting, with the caller's own element
    // rather than a copy.
    for (const auto& n : notes)
        if (!n.rest)
            ps.push_back({ n.startFrame, n.endFrame, isAffected(n) });
    if (frameCount < 1 || ps.empty())
        return {};
    std::stable_sort(ps.begin(), ps.end(), [](const P& a, const P& b) {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    int maxEnd = 0;
    for (const auto& p : ps)
        maxEnd = std::max(maxEnd, p.end);
    const double h = maxEnd * 11.609977324263038 + 80.0;
    const long long last = std::llround(h);
    const size_t count = ps.size();
    std::vector<double> mid;
    for (size_t k = 0; k + 1 < count; ++k)
        mid.push_back((ps[k].end * 0.011609977324263039 + ps[k + 1].start * 0.011609977324263039) / 2);
    const auto clampMs = [&](double ms) { return std::clamp(static_cast<long long>(ms), 0LL, last); };
    // Bounds are clamped to 0 or more, so -1 can mean that no affected note has been seen.
    long long u = -1, v = -1;
    for (size_t k = 0; k < count; ++k)
    {
        if (!ps[k].affected)
            continue;
        // Bounds round outwards to whole milliseconds, and the first and last notes extend to the
        // grid's ends. For notes 0-100 and 100-200 with the second affected, the midpoint 1160.998
        // ms gives 1160 and the grid end 2401.995 ms gives 2402. Taking the minimum and maximum
        // yields one span, including unaffected notes in between.
        const long long lower = k == 0 ? 0 : clampMs(std::floor(mid[k - 1] * 1000));
        const long long upper = k + 1 == count ? clampMs(std::ceil(h)) : clampMs(std::ceil(mid[k] * 1000));
        u = u < 0 ? lower : std::min(u, lower);
        v = std::max(v, upper);
    }
    if (u < 0)
        return {};
    // Smoothing changes values up to 40 ms outside the affected range, and each of those reads 40
    // ms further. The step therefore needs 80 ms of margin and gets 81, so the window stays inside
    // it except where the grid itself ends.
    const long long stepStart = std::max(u - 81, 0LL), stepEnd = std::min(v + 81, last);
    const long long smoothStart = std::max(u - 40, 0LL), smoothEnd = std::min(v + 40, last);
    if (stepEnd <= stepStart || smoothEnd < smoothStart)
        return {};
    std::vector<float> step;
    for (long long i = stepStart; i <= stepEnd; ++i)
    {
        // The owner is the first note whose right midpoint has not been passed, or the last note
        // if all have been. A midpoint at 1160.998 ms hands over at 1161, one sample earlier than
        // in the base curve's step.
        size_t owner = count - 1;
        for (size_t k = 0; k + 1 < count; ++k)
            if (mid[k] >= i * 0.001)
            {
                owner = k;
                break;
            }
        step.push_back(ps[owner].affected ? 1.0f : 0.0f);
    }
    const auto& w = BasePitchCurve::getCosineKernel();
    // Smoothed values are rounded to float before interpolation, whereas the base curve's
    // reference keeps doubles. Exact agreement depends on this precision.
    std::vector<float> smooth;
    for (long long j = smoothStart; j <= smoothEnd; ++j)
    {
        double acc = 0.0;
        for (int l = 0; l <= 80; ++l)
        {
            const long long f = std::clamp(j - 40 + l, 0LL, last);
            acc += w[static_cast<size_t>(l)] * (f < stepStart ? step.front() : step[static_cast<size_t>(std::min(f, stepEnd) - stepStart)]);
        }
        smooth.push_back(static_cast<float>(acc));
    }
    BasePitchPreviewRange range;
    // Frames also round outwards, with an exclusive end. Smoothing from 1120 to 2402 ms gives
    // floor(96.47) = 96 and ceil(206.98) + 1 = 208. A span that begins at or beyond frameCount
    // collapses and is reported as empty.
    range.startFrame = std::max(static_cast<int>(std::floor(smoothStart * 0.0861328125)), 0);
    range.endFrame = std::min(static_cast<int>(std::ceil(smoothEnd * 0.0861328125 + 0.0861328125)) + 1, frameCount);
    if (range.endFrame <= range.startFrame)
        return {};
    const auto at = [&](long long ms) {
        // Reading 0 outside the smoothed range makes the weight drop at the grid's end even when
        // the last note is affected.
        return ms >= smoothStart && ms <= smoothEnd ? smooth[static_cast<size_t>(ms - smoothStart)] : 0.0f;
    };
    for (int f = range.startFrame; f < range.endFrame; ++f)
    {
        const double x = f * 11.609977324263038;
        const auto ms = static_cast<long long>(x);
        const float a = at(ms), b = at(ms + 1);
        range.weights.push_back(static_cast<float>(a + (b - a) * (x - ms)));
    }
    return range;
}

TEST(BasePitchPreviewTest, NoSpanWithoutAnAffectedSungNote)
{
    auto restOnly = notesAt({ { 0, 100 } });
    restOnly[0].rest = true;
    const auto two = notesAt({ { 0, 100 }, { 100, 200 } });

    expectNoSpan(computeBasePitchPreviewRange(two, 0, startsAt({ 0 })), "no frames");
    expectNoSpan(computeBasePitchPreviewRange({}, 300, startsAt({ 0 })), "no notes");
    expectNoSpan(computeBasePitchPreviewRange(restOnly, 300, startsAt({ 0 })), "only rests");
    expectNoSpan(computeBasePitchPreviewRange(two, 300, startsAt({})), "nothing marked");
    // Calling an empty std::function throws, so this case has to be recognised before any note is
    // tested.
    expectNoSpan(computeBasePitchPreviewRange(two, 300, nullptr), "empty predicate");
    // An affected note that lies wholly past the base has no frames to preview.
    expectNoSpan(computeBasePitchPreviewRange(notesAt({ { 0, 100 }, { 900, 1000 } }), 300, startsAt({ 900 })),
                 "past the base");
    // ...but one whose transition reaches into the base does: the midpoint lies at frame 300.
    const auto edge = computeBasePitchPreviewRange(notesAt({ { 0, 100 }, { 500, 600 } }), 300, startsAt({ 500 }));
    // The midpoint is 3482.99 ms; 3482 - 40 = 3442 ms falls in frame 296, and the end is cut to
    // the 300 available frames.
    EXPECT_EQ(edge.startFrame, 296);
    EXPECT_EQ(edge.endFrame, 300);
}

TEST(BasePitchPreviewTest, FollowsTheDraggedNoteWithTheBaseCurvesTransition)
{
    const auto range = computeBasePitchPreviewRange(notesAt({ { 0, 100 }, { 100, 200 } }), 300, startsAt({ 100 }));
    EXPECT_EQ(range.startFrame, 96);
    EXPECT_EQ(range.endFrame, 208);
    ASSERT_EQ(range.weights.size(), 112u);
    EXPECT_EQ(weightAt(range, 96), 0.0f);
    // Here the centre tap already belongs to the affected note, giving 0.5 + 0.0196 / 2 = 0.51,
    // where the base curve's own transition reaches 0.49.
    EXPECT_NEAR(weightAt(range, 100), 0.51f, 0.01f);
    for (int f = 104; f <= 206; ++f)
        EXPECT_EQ(weightAt(range, f), 1.0f) << f;
    // Frame 207 lies at 2403.3 ms, past the last smoothed sample at 2402, so it reads 0 directly
    // after a weight of 1.
    EXPECT_EQ(weightAt(range, 207), 0.0f);
    for (int f = 96; f < 104; ++f)
        EXPECT_LE(weightAt(range, f), weightAt(range, f + 1)) << f;

    const auto single = computeBasePitchPreviewRange(notesAt({ { 0, 100 } }), 50, startsAt({ 0 }));
    EXPECT_EQ(single.startFrame, 0);
    EXPECT_EQ(single.endFrame, 50);
    // The kernel's sum is within 1e-15 of 1, which rounds to exactly 1.0f, so a flat stretch can
    // be compared without tolerance.
    EXPECT_EQ(single.weights, std::vector<float>(50, 1.0f));
}

TEST(BasePitchPreviewTest, OneSpanAroundAnUnaffectedNoteInTheMiddle)
{
    const auto range = computeBasePitchPreviewRange(notesAt({ { 200, 300 }, { 0, 100 }, { 100, 200 } }), 400,
                                                    startsAt({ 0, 200 }));
    EXPECT_EQ(range.startFrame, 0);
    EXPECT_EQ(range.endFrame, 308);
    ASSERT_EQ(range.weights.size(), 308u);
    EXPECT_EQ(weightAt(range, 90), 1.0f);
    EXPECT_GT(weightAt(range, 100), 0.3f);
    EXPECT_LT(weightAt(range, 100), 0.7f);
    // The span includes the unaffected middle note, so its zero weight is what keeps it in place.
    EXPECT_EQ(weightAt(range, 150), 0.0f);
    EXPECT_EQ(weightAt(range, 210), 1.0f);
    EXPECT_EQ(weightAt(range, 307), 0.0f);
}

// The weights describe how the base curve answers a common shift of the affected notes: the
// shifted base minus the saved base, divided by the shift. The step switches one millisecond
// apart in the two computations, so agreement is close but not exact.
TEST(BasePitchPreviewTest, WeightsPredictTheRebuiltBase)
{
    std::mt19937 rng(99);
    for (int trial = 0; trial < 10; ++trial)
    {
        std::vector<Note> notes;
        int cursor = 0;
        for (int i = 0; i < 30; ++i)
        {
            const int start = cursor + static_cast<int>(rng() % 15);
            const int end = start + 5 + static_cast<int>(rng() % 60);
            notes.emplace_back(start, end, 50.0f + static_cast<float>(rng() % 20));
            notes.back().rest = rng() % 10 == 0;
            cursor = end;
        }
        const int frameCount = cursor + 30;
        std::vector<bool> affected(notes.size());
        // Iterating a vector<bool> yields temporary proxy objects; auto&& can bind to them and
        // still write through to the bits.
        for (auto&& a : affected)
            a = rng() % 3 == 0;
        const auto isAffected = [&](const Note& note) { return affected[static_cast<size_t>(&note - notes.data())]; };

        const auto segmentsWithShift = [&](float shift) {
            std::vector<BasePitchCurve::NoteSegment> segments;
            for (size_t i = 0; i < notes.size(); ++i)
                if (!notes[i].rest)
                    segments.push_back({ notes[i].startFrame, notes[i].endFrame,
                                         notes[i].midiNote + (affected[i] ? shift : 0.0f) });
            return segments;
        };
        const auto saved = BasePitchCurve::generateForNotes(segmentsWithShift(0.0f), frameCount);
        const float shift = 4.0f;
        const auto shifted = BasePitchCurve::generateForNotes(segmentsWithShift(shift), frameCount);
        const auto range = computeBasePitchPreviewRange(notes, frameCount, isAffected);

        // The span stops at the grid's end, 80 ms past the last note, and its frames that straddle
        // that end read 0 past it: when the last note moves, the preview leaves those frames and
        // everything beyond to the rebuild at mouse-up.
        size_t lastSung = 0;
        // Starting at index 0 works even if that note is a rest: ends increase through the list,
        // so the first sung note replaces it.
        for (size_t i = 0; i < notes.size(); ++i)
            if (!notes[i].rest && notes[i].endFrame >= notes[lastSung].endFrame)
                lastSung = i;
        const int checkedEnd = affected[lastSung] ? range.endFrame - 2 : frameCount;

        for (int f = 0; f < checkedEnd; ++f)
        {
            const float change = shifted[static_cast<size_t>(f)] - saved[static_cast<size_t>(f)];
            const bool inside = f >= range.startFrame && f < range.endFrame;
            // Outside the span the weight counts as 0, which also tests that the base really does
            // not change there.
            const float weight = inside ? weightAt(range, f) : 0.0f;
            // Switching one millisecond apart moves a transition by about one tap, at most 0.0196
            // of the shift, so a tolerance of 0.05 leaves room for it.
            ASSERT_NEAR(change, shift * weight, 0.05f * shift) << "trial " << trial << " frame " << f;
        }
    }
}

TEST(BasePitchPreviewTest, MatchesTheLiteralComputationBitForBit)
{
    std::mt19937 rng(7);
    for (int trial = 0; trial < 60; ++trial)
    {
        std::vector<Note> notes;
        const int count = 1 + static_cast<int>(rng() % 20);
        int cursor = static_cast<int>(rng() % 20);
        for (int i = 0; i < count; ++i)
        {
            const int start = cursor + static_cast<int>(rng() % 25) - 6; // gaps, touching and overlapping
            notes.emplace_back(start, start + static_cast<int>(rng() % 40), 60.0f);
            notes.back().rest = rng() % 8 == 0;
            // Keeping the largest end so far means the cursor never falls below 0, so the modulus
            // used for frameCount stays positive.
            cursor = std::max(cursor, notes.back().endFrame);
        }
        std::shuffle(notes.begin(), notes.end(), rng);
        // The marks are drawn after the shuffle because they are looked up by a note's position in
        // the shuffled vector.
        std::vector<bool> affected(notes.size());
        for (auto&& a : affected)
            a = rng() % 3 == 0;
        const auto isAffected = [&](const Note& note) { return affected[static_cast<size_t>(&note - notes.data())]; };
        const int frameCount = 1 + static_cast<int>(rng() % static_cast<unsigned>(cursor + 30));

        const auto expected = referencePreview(notes, frameCount, isAffected);
        const auto actual = computeBasePitchPreviewRange(notes, frameCount, isAffected);
        ASSERT_EQ(actual.startFrame, expected.startFrame) << "trial " << trial;
        ASSERT_EQ(actual.endFrame, expected.endFrame) << "trial " << trial;
        ASSERT_EQ(actual.weights, expected.weights) << "trial " << trial;
    }
}

TEST(BasePitchPreviewTest, SelectAllOnALongTakeIsFlatAndBounded)
{
    std::vector<Note> notes;
    for (int i = 0; i < 3000; ++i)
        notes.emplace_back(i * 8 + 2, i * 8 + 8, 60.0f);
    // This note starts after the 24100 requested frames and its end is about 23 billion
    // milliseconds away, too many for a 32-bit int. The span must still be cut to the base, with
    // weight 1 throughout as neighbouring affected notes leave no dip.
    notes.emplace_back(25000, 2000000000, 60.0f); // a corrupt end far beyond the base
    const auto range = computeBasePitchPreviewRange(notes, 24100, [](const Note&) { return true; });
    EXPECT_EQ(range.startFrame, 0);
    EXPECT_EQ(range.endFrame, 24100);
    EXPECT_EQ(range.weights, std::vector<float>(24100, 1.0f));
}
} // namespace

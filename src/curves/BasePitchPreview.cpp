/*
 * Computes the frames whose base pitch depends on the affected notes, with a weight for each
 * frame. Midpoints between sorted notes divide a millisecond grid among them; affected notes count
 * as 1 and others as 0, and this step is smoothed with BasePitchCurve's kernel. Smoothing is
 * linear, so the weight is the share of a common pitch shift of those notes that reaches the
 * frame.
 */
#include "curves/BasePitchPreview.h"

#include "curves/BasePitchCurve.h"
#include "curves/CosineSmoothing.h"
#include "model/Note.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr double kMsPerFrame = 11.609977324263038;
constexpr double kSecondsPerFrame = 0.011609977324263039;
// The reciprocal of kMsPerFrame, for going from milliseconds back to frames.
constexpr double kFramesPerMs = 0.0861328125;
// Size and half width must match the kernel BasePitchCurve returns, since the margins below are
// derived from them.
constexpr long long kKernelSize = 81;
constexpr long long kKernelHalf = 40;

struct PreviewNote
{
    int startFrame;
    int endFrame;
    bool affected;
};

struct PreviewTiming
{
    double start;
    double end;
};

long long clampMs(double ms, long long last)
{
    // Written as a negation so that NaN also gives 0. Both bounds are tested before the cast,
    // which therefore cannot overflow.
    if (!(ms > 0.0))
        return 0;
    if (ms >= static_cast<double>(last))
        return last;
    return static_cast<long long>(ms);
}
} // namespace

BasePitchPreviewRange computeBasePitchPreviewRange(const std::vector<Note>& notes, int frameCount,
                                                   const std::function<bool(const Note&)>& isAffected)
{
    const BasePitchPreviewRange none;
    if (frameCount < 1 || notes.empty())
        return none;

    std::vector<PreviewNote> preview;
    preview.reserve(notes.size());
    // Rests are left out, so the notes on either side of one become neighbours. Without a
    // predicate nothing is affected and the result is empty.
    for (const auto& note : notes)
        if (!note.rest)
            preview.push_back({ note.startFrame, note.endFrame, isAffected ? isAffected(note) : false });
    if (preview.empty())
        return none;
    std::stable_sort(preview.begin(), preview.end(), [](const PreviewNote& a, const PreviewNote& b) {
        return a.startFrame != b.startFrame ? a.startFrame < b.startFrame : a.endFrame < b.endFrame;
    });

    int maxEnd = 0;
    for (const auto& p : preview)
        maxEnd = std::max(maxEnd, p.endFrame);
    const double gridMs = static_cast<double>(maxEnd) * kMsPerFrame + 80.0;
    // A last note ending at frame 100 gives 1161.0 + 80 ms, so the grid ends at 1241.
    const long long last = std::llround(gridMs);

    const size_t count = preview.size();
    std::vector<PreviewTiming> timing;
    timing.reserve(count);
    for (const auto& p : preview)
        timing.push_back({ static_cast<double>(p.startFrame) * kSecondsPerFrame,
                           static_cast<double>(p.endFrame) * kSecondsPerFrame });
    // At least one note remains here, so count - 1 cannot wrap around.
    std::vector<double> mid(count - 1);
    for (size_t k = 0; k + 1 < count; ++k)
        mid[k] = (timing[k].end + timing[k + 1].start) / 2.0;

    // The milliseconds each affected note governs, merged into [u, v].
    bool anyAffected = false;
    long long u = 0;
    long long v = 0;
    for (size_t k = 0; k < count; ++k)
    {
        if (!preview[k].affected)
            continue;
        // Bounds round outwards: midpoints at 0.5004 s and 1.2503 s give 500 and 1251. The first
        // note reaches back to 0 and the last one on to the end of the grid.
        const long long lower = k == 0 ? 0 : clampMs(std::floor(mid[k - 1] * 1000.0), last);
        const long long upper = k + 1 == count ? clampMs(std::ceil(gridMs), last)
                                               : clampMs(std::ceil(mid[k] * 1000.0), last);
        u = anyAffected ? std::min(u, lower) : lower;
        v = anyAffected ? std::max(v, upper) : upper;
        anyAffected = true;
    }
    if (!anyAffected)
        return none;

    // The step needs a wider margin than the smoothed part, because the kernel reads 40 ms beyond
    // each smoothed point. For u = 1000 smoothing starts at 960 and reads down to 920, while the
    // step starts at 919.
    const long long stepStart = std::max(u - kKernelSize, 0LL);
    const long long stepEnd = std::min(v + kKernelSize, last);
    if (stepEnd <= stepStart)
        return none;
    const long long smoothStart = std::max(u - kKernelHalf, 0LL);
    const long long smoothEnd = std::min(v + kKernelHalf, last);
    if (smoothEnd < smoothStart)
        return none;

    const double firstFrame = std::floor(static_cast<double>(smoothStart) * kFramesPerMs);
    const double lastFrame = std::ceil(static_cast<double>(smoothEnd) * kFramesPerMs + kFramesPerMs) + 1.0;
    // Clamped as doubles before the cast, so a far note end cannot overflow an int. A smoothed
    // range of 960 to 1291 ms gives frames 82 up to, but not including, 113.
    const int startFrame = static_cast<int>(std::clamp(firstFrame, 0.0, static_cast<double>(frameCount)));
    const int endFrame = static_cast<int>(std::min(lastFrame, static_cast<double>(frameCount)));
    if (endFrame <= startFrame)
        return none;

    // Step as runs over [stepStart, stepEnd]: a millisecond belongs to the first note whose
    // midpoint is at or after it, so the owner changes at the first millisecond past its midpoint.
    std::vector<CosineSmoothing::Run> runs;
    {
        size_t owner = 0;
        long long i = stepStart;
        while (i <= stepEnd)
        {
            const double t = static_cast<double>(i) * 0.001;
            // The grid may start well after the first note, so several owners can be passed at
            // once; those get no run.
            while (owner + 1 < count && mid[owner] < t)
                ++owner;
            const double value = preview[owner].affected ? 1.0 : 0.0;
            const long long next = owner + 1 < count
                                       ? CosineSmoothing::firstMillisecondAfter(mid[owner], i, stepEnd)
                                       : stepEnd + 1;
            CosineSmoothing::appendRun(runs, i, std::min(next - 1, stepEnd), value);
            i = next;
        }
    }

    // Each frame reads the smoothed values at its millisecond and the next; outside
    // [smoothStart, smoothEnd] they read 0. The runs' extent supplies the clamping of step 9.
    const auto inSmoothRange = [&](long long ms) { return ms >= smoothStart && ms <= smoothEnd; };
    std::vector<long long> points;
    points.reserve(static_cast<size_t>(endFrame - startFrame) * 2);
    for (int f = startFrame; f < endFrame; ++f)
    {
        const auto ms = static_cast<long long>(static_cast<double>(f) * kMsPerFrame);
        for (const long long at : { ms, ms + 1 })
            if (inSmoothRange(at))
                points.push_back(at);
    }
    const auto smoothed = CosineSmoothing::smoothAt(runs, points, BasePitchCurve::getCosineKernel());

    BasePitchPreviewRange range;
    range.startFrame = startFrame;
    range.endFrame = endFrame;
    range.weights.resize(static_cast<size_t>(endFrame - startFrame));
    // smoothed holds only the points pushed above, so this loop must visit the same frames, and
    // both milliseconds of each, in the same order. Otherwise next would drift and give frames the
    // wrong values.
    size_t next = 0;
    const auto take = [&](long long ms) {
        return inSmoothRange(ms) ? static_cast<float>(smoothed[next++]) : 0.0f;
    };
    for (int f = startFrame; f < endFrame; ++f)
    {
        const double x = static_cast<double>(f) * kMsPerFrame;
        const auto ms = static_cast<long long>(x);
        const float a = take(ms);
        const float b = take(ms + 1);
        // Frame 100 lies at about 1160.998 ms, so its weight is nearly all the value at 1161.
        range.weights[static_cast<size_t>(f - startFrame)] =
            static_cast<float>(a + (b - a) * (x - static_cast<double>(ms)));
    }
    return range;
}

#include "curves/BasePitchCurve.h"

#include "curves/CosineSmoothing.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr double kMsPerFrame = 11.609977324263038;
constexpr double kSecondsPerFrame = 0.011609977324263039;
constexpr double kHalfCosineStep = 0.039269908169872414; // pi / 80
constexpr int kKernelSize = 81;
constexpr int kKernelHalf = 40;
constexpr double kTailMs = 80.0;

struct NoteInSeconds
{
    double start;
    double end;
    float pitch;
};
} // namespace

std::vector<double> BasePitchCurve::createCosineKernel()
{
    std::vector<double> kernel(static_cast<size_t>(kKernelSize));
    double sum = 0.0;
    for (int i = 0; i < kKernelSize; ++i)
    {
        kernel[static_cast<size_t>(i)] = std::cos(static_cast<double>(i - kKernelHalf) * kHalfCosineStep);
        sum += kernel[static_cast<size_t>(i)];
    }
    for (auto& w : kernel)
        w /= sum;
    return kernel;
}

const std::vector<double>& BasePitchCurve::getCosineKernel()
{
    static const std::vector<double> kernel = createCosineKernel();
    return kernel;
}

std::vector<float> BasePitchCurve::generateForNotes(const std::vector<NoteSegment>& segments, int frameCount)
{
    if (frameCount < 1 || segments.empty())
        return {};

    std::vector<NoteSegment> sorted(segments);
    std::stable_sort(sorted.begin(), sorted.end(), [](const NoteSegment& a, const NoteSegment& b) {
        return a.startFrame != b.startFrame ? a.startFrame < b.startFrame : a.endFrame < b.endFrame;
    });

    int maxEnd = 0;
    for (const auto& s : sorted)
        maxEnd = std::max(maxEnd, s.endFrame);
    // Held in 64 bits: a corrupt note end far beyond the take must not overflow the grid index.
    const long long last = std::llround(static_cast<double>(maxEnd) * kMsPerFrame + kTailMs);

    std::vector<NoteInSeconds> notes;
    notes.reserve(sorted.size());
    for (const auto& s : sorted)
        notes.push_back({ static_cast<double>(s.startFrame) * kSecondsPerFrame,
                          static_cast<double>(s.endFrame) * kSecondsPerFrame, s.pitch });

    // Step curve as runs: segment j holds from the millisecond after the previous switch up to
    // the first millisecond past the midpoint between its end and the next start (checked only
    // from its own first millisecond on, so at most one switch per millisecond).
    std::vector<CosineSmoothing::Run> runs;
    {
        long long runStart = 0;
        size_t j = 0;
        while (runStart <= last)
        {
            const double pitch = static_cast<double>(notes[j].pitch);
            if (j + 1 >= notes.size())
            {
                CosineSmoothing::appendRun(runs, runStart, last, pitch);
                break;
            }
            const double midpoint = (notes[j].end + notes[j + 1].start) / 2.0;
            const long long switchAt = CosineSmoothing::firstMillisecondAfter(midpoint, runStart, last);
            CosineSmoothing::appendRun(runs, runStart, std::min(switchAt, last), pitch);
            runStart = switchAt + 1;
            ++j;
        }
    }

    // Each frame reads the smoothed grid at the millisecond it falls in and the next one.
    std::vector<long long> points;
    points.reserve(static_cast<size_t>(frameCount) * 2);
    for (int f = 0; f < frameCount; ++f)
    {
        const auto p = static_cast<long long>(static_cast<double>(f) * kMsPerFrame);
        if (p < last)
        {
            points.push_back(p);
            points.push_back(p + 1);
        }
        else
        {
            points.push_back(last);
            points.push_back(last);
        }
    }
    const auto smooth = CosineSmoothing::smoothAt(runs, points, getCosineKernel());

    std::vector<float> out(static_cast<size_t>(frameCount));
    for (int f = 0; f < frameCount; ++f)
    {
        const double x = static_cast<double>(f) * kMsPerFrame;
        const auto p = static_cast<long long>(x);
        const double a = smooth[static_cast<size_t>(2 * f)];
        const double b = smooth[static_cast<size_t>(2 * f + 1)];
        out[static_cast<size_t>(f)] = static_cast<float>(p < last ? a + (b - a) * (x - static_cast<double>(p)) : a);
    }
    return out;
}

std::vector<float> BasePitchCurve::generateForNote(int startFrame, int endFrame, float pitch, int frameCount)
{
    return generateForNotes({ NoteSegment { startFrame, endFrame, pitch } }, frameCount);
}

std::vector<float> BasePitchCurve::calculateDeltaPitch(const std::vector<float>& f0,
                                                       const std::vector<float>& basePitch, int startFrame)
{
    std::vector<float> delta(f0.size(), 0.0f);
    const auto baseLength = static_cast<long long>(basePitch.size());
    for (size_t i = 0; i < f0.size(); ++i)
    {
        const long long j = static_cast<long long>(startFrame) + static_cast<long long>(i);
        if (j < 0 || j >= baseLength || !(f0[i] > 0.0f))
            continue;
        delta[i] = 12.0f * std::log2(f0[i] * 0.0022727272f) + 69.0f - basePitch[static_cast<size_t>(j)];
    }
    return delta;
}

std::vector<float> BasePitchCurve::applyBasePitchChange(const std::vector<float>& basePitch, float semitoneShift,
                                                        int frameCount)
{
    if (frameCount <= 0)
        return {};
    std::vector<float> hz(static_cast<size_t>(frameCount), 0.0f);
    const size_t count = std::min(hz.size(), basePitch.size());
    for (size_t i = 0; i < count; ++i)
        hz[i] = 440.0f * std::exp2((basePitch[i] + semitoneShift) * 0.083333336f - 5.75f);
    return hz;
}

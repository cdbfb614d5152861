#include "curves/BasePitchCurve.h"

#include "curves/CosineSmoothing.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr double kMsPerFrame = 11.609977324263038;
constexpr double kSecondsPerFrame = 0.011609977324263039;
// cos(k * pi / 80) for k = 0..40, correctly rounded. The C runtime's cos is not correctly rounded
// everywhere (MinGW's differs from glibc's near pi/2) and a compiler may fold some of the calls at
// build time and leave others to the runtime: a table gives the same kernel bits on every platform.
constexpr double kHalfCosine[41] = {
    0x1.0000000000000p+0,  0x1.ff9af2bfbc297p-1, 0x1.fe6bf2e2660afp-1, 0x1.fc7378029f05fp-1, 0x1.f9b24942fe45cp-1,
    0x1.f6297cff75cb0p-1,  0x1.f1da785f71bcep-1, 0x1.ecc6eec8dd5e9p-1, 0x1.e6f0e134454ffp-1, 0x1.e05a9d625af0fp-1,
    0x1.d906bcf328d46p-1,  0x1.d0f8245f5427fp-1, 0x1.c83201d3d2c6dp-1, 0x1.beb7cbf08957ep-1, 0x1.b48d406a50540p-1,
    0x1.a9b66290ea1a3p-1,  0x1.9e3779b97f4a8p-1, 0x1.92150f8e417b1p-1, 0x1.8553ee43def13p-1, 0x1.77f91eb57c602p-1,
    0x1.6a09e667f3bcdp-1,  0x1.5b8bc57520f97p-1, 0x1.4c8474600eeeep-1, 0x1.3cf9e1d2dfdb2p-1, 0x1.2cf2304755a5ep-1,
    0x1.1c73b39ae68c9p-1,  0x1.0b84ee8f52e9dp-1, 0x1.f459207170fcep-2, 0x1.d0e2e2b44de01p-2, 0x1.acb523638033cp-2,
    0x1.87de2a6aea964p-2,  0x1.626c8282f1409p-2, 0x1.3c6ef372fe950p-2, 0x1.15f47c3bed972p-2, 0x1.de189a594fbcep-3,
    0x1.8f8b83c69a60dp-3,  0x1.4060b67a85377p-3, 0x1.e16ee4e236bfcp-4, 0x1.415e532398e4dp-4, 0x1.419dcd176e0ffp-5,
    0x1.1a62633145c07p-54,
};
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
        kernel[static_cast<size_t>(i)] = kHalfCosine[std::abs(i - kKernelHalf)];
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

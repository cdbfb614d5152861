/*
 * Reduces a sample range to one loudness value per point in three stages that work in place on the
 * output: windowed level, median, then smoothing. The stages must run in this order, since the
 * median removes lone spikes that the fast attack would otherwise follow and spread.
 */
#include "pianoroll/renderers/VisualWaveformEnvelope.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace
{
// Partial sorting is enough, as only the middle element has to land in its place. For 0.1, 0.9,
// 0.2, 0.2, 0.3 the result is 0.2, so a single spike vanishes.
float median5(float a, float b, float c, float d, float e)
{
    float v[5] = { a, b, c, d, e };
    std::nth_element(v, v + 2, v + 5);
    return v[2];
}
} // namespace

void VisualWaveformEnvelope::build(EnvelopeSamples samples, int numSamples, int startSample, int endSample,
                                   int numPoints, float widthPixels, double sampleRate, float pixelsPerSecond,
                                   bool adaptiveWindow)
{
    values.assign((size_t) std::max(numPoints, 0), 0.0f);
    // The negated comparisons also reject NaN, which would pass a plain test for zero or less. The
    // output has been zeroed by now, so callers still find numPoints values.
    if (numPoints < 1 || samples.empty() || numSamples < 1 || endSample <= startSample || ! (widthPixels > 0.0f)
        || ! (sampleRate > 0.0) || ! (pixelsPerSecond > 0.0f))
        return;

    // The clamps leave at least one sample in [z, h), even when the requested range lies wholly
    // past the end.
    const int z = std::max(std::min(numSamples - 1, startSample), 0);
    const int h = std::max(std::min(numSamples, endSample), z + 1);

    double window = sampleRate * 0.012;
    // Widens the window to ten pixels' worth of samples when zoomed out, so neighbouring points
    // overlap. Otherwise it is 12 ms: 529 samples at 44100 Hz.
    if (adaptiveWindow)
        window = std::max(window, (double) (h - z) * 10.0 / (double) widthPixels);
    const int r = std::max((int) std::round(window), 1);
    const int hw = r / 2;

    const int lo = std::max(z - hw - 1, 0);
    const int hi = std::min(h + hw + 1, numSamples);
    const double spacing = (double) (h - z) / (double) std::max(numPoints - 1, 1);
    const auto windowOf = [&](int i) {
        const int c = (int) std::round((double) z + (double) i * spacing);
        const int a = std::max(c - hw, lo);
        return std::make_pair(a, std::max(std::min(c + hw + 1, hi), a));
    };
    const auto valueOf = [](double sumOfSquares, int count) {
        const double meanSquare = sumOfSquares / (double) std::max(count, 1);
        return (float) std::min(std::sqrt(std::max(meanSquare, 0.0)) * 1.75, 1.0);
    };

    if ((double) numPoints * (double) (2 * hw + 1) < (double) (hi - lo))
    {
        // Windows far apart (a whole take in a few pixels): summing each window alone reads only
        // the samples under the windows instead of running through every sample of the range.
        for (int i = 0; i < numPoints; ++i)
        {
            const auto [a, b] = windowOf(i);
            double sum = 0.0;
            for (int j = a; j < b; ++j)
                sum += (double) samples[j] * (double) samples[j];
            values[(size_t) i] = valueOf(sum, b - a);
        }
    }
    else
    {
        // Entry k holds the sum of the first k squares from lo on, so a window [a, b) costs one
        // subtraction whatever its width. That is why the table needs one entry more than there
        // are samples.
        sums.resize((size_t) (hi - lo + 1));
        sums[0] = 0.0;
        for (int j = 1; j <= hi - lo; ++j)
        {
            const double x = samples[lo + j - 1];
            sums[(size_t) j] = sums[(size_t) j - 1] + x * x;
        }
        for (int i = 0; i < numPoints; ++i)
        {
            const auto [a, b] = windowOf(i);
            values[(size_t) i] = valueOf(sums[(size_t) (b - lo)] - sums[(size_t) (a - lo)], b - a);
        }
    }

    if (numPoints >= 5)
    {
        // The medians read from a copy, because values already replaced would otherwise feed into
        // their neighbours. The first two and last two points lack a full neighbourhood and stay
        // as they are.
        raw = values;
        for (int j = 4; j < numPoints; ++j)
            values[(size_t) j - 2] = median5(raw[(size_t) j - 4], raw[(size_t) j - 3], raw[(size_t) j - 2],
                                             raw[(size_t) j - 1], raw[(size_t) j]);
    }

    if (numPoints >= 2)
    {
        // Rises follow quickly, falls slowly, so short dips between syllables do not pinch the body.
        float t = values.front();
        // A jump from 0 to 1 gives 0.7 and then 0.91, while a drop from 1 to 0 only reaches 0.68
        // after one point.
        for (auto& v : values)
        {
            t += (v > t ? 0.7f : 0.32f) * (v - t);
            v = t;
        }
        // The backward pass offsets the lag of the forward one, and averaging the two softens the
        // result. Each step mixes values in [0, 1], so the output stays in that range.
        t = values.back();
        for (int k = numPoints - 1; k >= 0; --k)
        {
            auto& v = values[(size_t) k];
            t += (v > t ? 0.7f : 0.32f) * (v - t);
            v = (t + v) * 0.5f;
        }
    }
}

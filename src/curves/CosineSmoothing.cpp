#include "curves/CosineSmoothing.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr int kTaps = 81;
constexpr int kHalf = 40;
constexpr int kBatch = 8;

// Sums of up to kBatch windows at once. A window is held as spans of equal values (tap where the
// span starts, value); between span starts every window's value is fixed, so the inner loop is a
// plain multiply-add over the batch that keeps independent accumulators busy. Each accumulator
// still adds its 81 products in tap order, starting from 0.
struct WindowBatch
{
    int spanStart[kBatch][kTaps + 1] = {};
    double spanValue[kBatch][kTaps] = {};
    int spanCount[kBatch] = {};
    size_t target[kBatch] = {};
    int count = 0;

    void flush(const double* kernel, std::vector<double>& out)
    {
        double acc[kBatch] = {};
        double value[kBatch] = {};
        int span[kBatch] = {};
        for (int q = 0; q < kBatch; ++q)
        {
            // Unused slots sum zeros; their results are dropped.
            spanStart[q][spanCount[q]] = kTaps;
            value[q] = q < count ? spanValue[q][0] : 0.0;
        }

        int k = 0;
        while (k < kTaps)
        {
            int stop = kTaps;
            for (int q = 0; q < count; ++q)
                stop = std::min(stop, spanStart[q][span[q] + 1]);
            for (; k < stop; ++k)
            {
                const double weight = kernel[k];
                for (int q = 0; q < kBatch; ++q)
                    acc[q] += weight * value[q];
            }
            for (int q = 0; q < count; ++q)
            {
                if (spanStart[q][span[q] + 1] == k && k < kTaps)
                    value[q] = spanValue[q][++span[q]];
            }
        }
        for (int q = 0; q < count; ++q)
            out[target[q]] = acc[q];
        count = 0;
    }
};
} // namespace

void CosineSmoothing::appendRun(std::vector<Run>& runs, long long first, long long last, double value)
{
    if (!runs.empty() && runs.back().value == value && runs.back().last + 1 == first)
        runs.back().last = last;
    else
        runs.push_back({ first, last, value });
}

long long CosineSmoothing::firstMillisecondAfter(double seconds, long long from, long long limit)
{
    if (std::isnan(seconds))
        return limit + 1;
    // Two milliseconds below the answer, so the short scan below finds the smallest index.
    const double guess = std::floor(seconds * 1000.0) - 2.0;
    long long i = from;
    if (guess > static_cast<double>(from))
    {
        if (guess > static_cast<double>(limit))
            return limit + 1;
        i = static_cast<long long>(guess);
    }
    while (i <= limit && !(static_cast<double>(i) * 0.001 > seconds))
        ++i;
    return i;
}

std::vector<double> CosineSmoothing::smoothAt(const std::vector<Run>& runs, const std::vector<long long>& points,
                                              const std::vector<double>& kernel)
{
    std::vector<double> out(points.size(), 0.0);
    if (runs.empty() || kernel.size() != static_cast<size_t>(kTaps))
        return out;

    const long long lowest = runs.front().first;
    const long long highest = runs.back().last;
    const auto clampIndex = [&](long long i) { return std::clamp(i, lowest, highest); };

    // The full sum over a window of one value, per run; eight runs at a time for the same reason
    // as the window batches.
    std::vector<double> runSums(runs.size());
    for (size_t base = 0; base < runs.size(); base += kBatch)
    {
        double value[kBatch] = {};
        double acc[kBatch] = {};
        const size_t n = std::min<size_t>(kBatch, runs.size() - base);
        for (size_t q = 0; q < n; ++q)
            value[q] = runs[base + q].value;
        for (int k = 0; k < kTaps; ++k)
        {
            const double weight = kernel[static_cast<size_t>(k)];
            for (int q = 0; q < kBatch; ++q)
                acc[q] += weight * value[q];
        }
        std::copy_n(acc, n, runSums.begin() + static_cast<std::ptrdiff_t>(base));
    }

    WindowBatch batch;
    size_t run = 0;
    for (size_t p = 0; p < points.size(); ++p)
    {
        const long long lo = clampIndex(points[p] - kHalf);
        const long long hi = clampIndex(points[p] + kHalf);
        while (runs[run].last < lo)
            ++run;
        if (runs[run].last >= hi)
        {
            out[p] = runSums[run];
            continue;
        }

        // Describe the window run by run: tap k reads grid index clamp(first + k).
        const long long first = points[p] - kHalf;
        const int slot = batch.count;
        int spans = 0;
        size_t r = run;
        int k = 0;
        while (k < kTaps)
        {
            const long long index = clampIndex(first + k);
            while (runs[r].last < index)
                ++r;
            batch.spanStart[slot][spans] = k;
            batch.spanValue[slot][spans] = runs[r].value;
            ++spans;
            k = r + 1 == runs.size() ? kTaps
                                     : static_cast<int>(std::min<long long>(kTaps, runs[r].last - first + 1));
        }
        batch.spanCount[slot] = spans;
        batch.target[batch.count++] = p;
        if (batch.count == kBatch)
            batch.flush(kernel.data(), out);
    }
    if (batch.count > 0)
        batch.flush(kernel.data(), out);
    return out;
}

#pragma once

// The 81-tap smoothing shared by the base pitch curve and its drag preview. Both smooth a step
// curve on a one-millisecond grid and then read it only at the few grid points that output frames
// fall on, so the step is held as runs of equal values and only those points are summed.

#include <vector>

class CosineSmoothing
{
public:
    CosineSmoothing() = delete;

    // Grid indices [first, last] carrying one value. Runs are contiguous and ascending.
    struct Run
    {
        long long first;
        long long last;
        double value;
    };

    // Appends [first, last] with value, merging it into the previous run when the value is equal.
    static void appendRun(std::vector<Run>& runs, long long first, long long last, double value);

    // Smallest grid index i in [from, limit] with i * 0.001 > seconds (in double), or limit + 1.
    static long long firstMillisecondAfter(double seconds, long long from, long long limit);

    // For each grid point p (ascending), the sum over k = 0..80, in that order and starting from 0,
    // of kernel[k] * step(clamp(p - 40 + k)), the index clamped to the runs' extent. A window over a
    // single run reuses that run's sum, which is bit for bit what the full sum gives.
    static std::vector<double> smoothAt(const std::vector<Run>& runs, const std::vector<long long>& points,
                                        const std::vector<double>& kernel);
};

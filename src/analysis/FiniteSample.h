// How the analysis front ends read an input sample: a NaN or an infinity (a damaged file, a
// faulty effect upstream) counts as silence, so one bad sample cannot spread through a whole
// spectrum frame, a resampled take or a model run.
#pragma once

#include <cmath>

struct FiniteSample
{
    static float of(float sample) noexcept { return std::isfinite(sample) ? sample : 0.0f; }
};

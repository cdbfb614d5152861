/*
 * Every resampler here settles the small cases first (no output, no source, a single source or
 * output frame) and only then runs its loop, because the shared position formula divides by the
 * target length minus one. The loop turns each output frame into a float source position and then
 * into an index kept inside the source. Linear versions blend the two frames around that position,
 * while the others copy one frame, taking the floor for masks and the rounded position for
 * matrices.
 */
#include "curves/CurveResampler.h"

#include <algorithm>
#include <cmath>

namespace
{
// Source position of output frame i, in single precision with the reciprocal taken first so that
// every caller maps frames identically.
float sourcePosition(int i, int sourceLength, float reciprocal)
{
    return static_cast<float>(i) * static_cast<float>(sourceLength - 1) * reciprocal;
}

// Needs targetLength of at least 2, since 1 would divide by zero; the callers return before this
// for shorter targets.
float reciprocalSpan(int targetLength)
{
    return 1.0f / static_cast<float>(targetLength - 1);
}

// Needs count of at least 1. The negated comparison is also true for NaN, which therefore gives
// index 0. The upper check catches a last position that float rounding pushed past count - 1.
int clampIndex(float index, int count)
{
    // Compare in float first so that huge or NaN positions never reach the int conversion.
    if (!(index >= 0.0f))
        return 0;
    if (index >= static_cast<float>(count - 1))
        return count - 1;
    return static_cast<int>(index);
}

// Cuts a longer row and pads a shorter one with zeros, so that rows of uneven length leave with
// one width.
std::vector<float> firstValues(const std::vector<float>& row, size_t width)
{
    std::vector<float> out(width, 0.0f);
    std::copy_n(row.begin(), std::min(width, row.size()), out.begin());
    return out;
}
} // namespace

std::vector<float> CurveResampler::resampleLinear(const std::vector<float>& curve, int targetLength)
{
    if (targetLength <= 0)
        return {};
    if (curve.empty())
        return std::vector<float>(static_cast<size_t>(targetLength), 0.0f);
    // With one output frame there is no span to spread over the source, so the first value is
    // taken.
    if (targetLength == 1)
        return { curve.front() };

    const int n = static_cast<int>(curve.size());
    if (n == 1)
        return std::vector<float>(static_cast<size_t>(targetLength), curve.front());

    std::vector<float> out(static_cast<size_t>(targetLength));
    const float reciprocal = reciprocalSpan(targetLength);
    for (int i = 0; i < targetLength; ++i)
    {
        const float pos = sourcePosition(i, n, reciprocal);
        const int idx = clampIndex(std::floor(pos), n);
        // At the last source frame both neighbours are the same element, so b - a is 0 and the
        // fraction has no effect.
        const int next = std::min(idx + 1, n - 1);
        const float frac = pos - static_cast<float>(idx);
        const float a = curve[static_cast<size_t>(idx)];
        const float b = curve[static_cast<size_t>(next)];
        // For the curve 0, 10, 20 stretched to 5 frames, output frame 3 reads position 3 * 2 *
        // 0.25 = 1.5, so idx is 1, frac is 0.5 and the result is 15.
        out[static_cast<size_t>(i)] = a + (b - a) * frac;
    }
    return out;
}

std::vector<bool> CurveResampler::resampleNearest(const std::vector<bool>& mask, int targetLength)
{
    if (targetLength <= 0)
        return {};
    if (mask.empty())
        return std::vector<bool>(static_cast<size_t>(targetLength), false);
    if (targetLength == 1)
        return { mask.front() };

    const int n = static_cast<int>(mask.size());
    if (n == 1)
        return std::vector<bool>(static_cast<size_t>(targetLength), mask.front());

    std::vector<bool> out(static_cast<size_t>(targetLength));
    const float reciprocal = reciprocalSpan(targetLength);
    // Because of the floor, a flag holds until the next source frame is fully reached: true, false
    // stretched to 5 frames reads positions 0, 0.25, 0.5, 0.75 and 1 and gives four true and one
    // false.
    for (int i = 0; i < targetLength; ++i)
        out[static_cast<size_t>(i)] = mask[static_cast<size_t>(clampIndex(std::floor(sourcePosition(i, n, reciprocal)), n))];
    return out;
}

std::vector<std::vector<float>> CurveResampler::resampleLinear2D(const std::vector<std::vector<float>>& rows,
                                                                 int targetLength)
{
    if (targetLength < 1)
        return {};
    const auto count = static_cast<size_t>(targetLength);
    // An empty source still yields targetLength rows, each without values, so the caller gets the
    // frame count it asked for.
    if (rows.empty())
        return std::vector<std::vector<float>>(count);

    const int rowCount = static_cast<int>(rows.size());
    if (rowCount == 1)
        return std::vector<std::vector<float>>(count, rows.front());
    if (targetLength == 1)
        return { rows.front() };

    const size_t width = rows.front().size();
    std::vector<std::vector<float>> out(count, std::vector<float>(width, 0.0f));
    const float reciprocal = reciprocalSpan(targetLength);
    for (int i = 0; i < targetLength; ++i)
    {
        const float pos = sourcePosition(i, rowCount, reciprocal);
        const int idx = clampIndex(std::floor(pos), rowCount);
        const int next = std::min(idx + 1, rowCount - 1);
        const float frac = pos - static_cast<float>(idx);
        const auto& rowA = rows[static_cast<size_t>(idx)];
        const auto& rowB = rows[static_cast<size_t>(next)];
        auto& target = out[static_cast<size_t>(i)];
        for (size_t j = 0; j < width; ++j)
        {
            // The width comes from the first row, so the bounds checks let shorter rows blend
            // towards 0, and values beyond that width are dropped.
            const float a = j < rowA.size() ? rowA[j] : 0.0f;
            const float b = j < rowB.size() ? rowB[j] : 0.0f;
            target[j] = a + (b - a) * frac;
        }
    }
    return out;
}

std::vector<std::vector<float>> CurveResampler::resampleNearest2D(const std::vector<std::vector<float>>& rows,
                                                                  int targetLength)
{
    if (targetLength < 1)
        return {};
    // Handled here because the range version answers a row count of 0 with an empty matrix instead
    // of empty rows.
    if (rows.empty())
        return std::vector<std::vector<float>>(static_cast<size_t>(targetLength));
    return resampleNearest2DRange(rows, 0, static_cast<int>(rows.size()), targetLength);
}

std::vector<std::vector<float>> CurveResampler::resampleNearest2DRange(const std::vector<std::vector<float>>& rows,
                                                                       int firstRow, int rowCount,
                                                                       int targetLength)
{
    if (rowCount < 1 || targetLength < 1 || firstRow < 0)
        return {};
    // The sum is formed in size_t so that two large int values cannot overflow before the
    // comparison.
    if (rows.size() < static_cast<size_t>(firstRow) + static_cast<size_t>(rowCount))
        return {};

    const auto count = static_cast<size_t>(targetLength);
    const auto& first = rows[static_cast<size_t>(firstRow)];
    if (rowCount == 1)
        return std::vector<std::vector<float>>(count, first);
    if (targetLength == 1)
        return { first };

    const size_t width = first.size();
    std::vector<std::vector<float>> out;
    out.reserve(count);
    const float reciprocal = reciprocalSpan(targetLength);
    for (int i = 0; i < targetLength; ++i)
    {
        // std::round takes halves away from zero: two rows spread over three frames read positions
        // 0, 0.5 and 1 and give rows 0, 1 and 1. The index is relative to firstRow, which is added
        // afterwards.
        const int r = clampIndex(std::round(sourcePosition(i, rowCount, reciprocal)), rowCount);
        out.push_back(firstValues(rows[static_cast<size_t>(firstRow + r)], width));
    }
    return out;
}

/*
 * Writes one value into a stroke, growing it at either end without gaps.
 */
#include "pianoroll/DrawCurve.h"

void DrawCurve::extend(int frame, int value)
{
    if (frame < startFrame)
    {
        cents.insert(cents.begin(), (std::size_t) (startFrame - frame), value);
        startFrame = frame;
        return;
    }
    const int end = startFrame + (int) cents.size();
    if (frame < end)
    {
        cents[(std::size_t) (frame - startFrame)] = value;
        return;
    }
    // Skipped frames repeat the last value: {5} from frame 10, extended to frame 13 with 8,
    // becomes 5, 5, 5, 8.
    const int fill = cents.empty() ? value : cents.back();
    cents.insert(cents.end(), (std::size_t) (frame - end), fill);
    cents.push_back(value);
}

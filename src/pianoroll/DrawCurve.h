#pragma once

// One freehand pitch stroke in whole cents, one value per frame from startFrame on; grown frame by
// frame while the stroke is drawn.

#include <cstddef>
#include <vector>

struct DrawCurve
{
    DrawCurve(int frame, int value) : startFrame(frame), cents { value } {}

    // Writes one point, filling any frames between the stroke and the point with edge values.
    void extend(int frame, int value);

    int startFrame = 0;
    int isNew = 1;
    std::vector<int> cents;
};

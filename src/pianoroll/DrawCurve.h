// One freehand pitch stroke in integer cents, one value per frame from startFrame on.
#pragma once

#include <vector>

struct DrawCurve
{
    int startFrame = 0;
    // 1 for a new stroke.
    int generation = 1;
    std::vector<int> cents;
};

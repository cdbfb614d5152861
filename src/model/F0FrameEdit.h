// One frame of an undoable pitch-curve edit: the before and after values of F0, delta pitch and
// the voiced flag at one index of the curves.
#pragma once

#include <cstdint>

struct F0FrameEdit
{
    int32_t frame = 0;
    float oldF0 = 0.0f;
    float newF0 = 0.0f;
    float oldDelta = 0.0f;
    float newDelta = 0.0f;
    bool oldVoiced = false;
    bool newVoiced = false;
};

// The project's loop as one record: start and end in seconds and whether it is on.
#pragma once

struct LoopRange
{
    double start = 0.0;
    double end = 0.0;
    bool enabled = false;
};

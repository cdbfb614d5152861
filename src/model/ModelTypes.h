// Small int-valued option types stored in a Project. Each has a fixed underlying int so that any
// int (including values outside the named set, which readers normalise later) can be held as is.
#pragma once

enum ScaleMode : int
{
    ScaleModeNone = -1,
    ScaleModeChromatic = 0,
    ScaleModeMajor = 1,
    ScaleModeMinor = 2,
    ScaleModeDorian = 3,
    ScaleModePhrygian = 4,
    ScaleModeLydian = 5,
    ScaleModeMixolydian = 6,
    ScaleModeLocrian = 7
};

enum DoubleClickSnapMode : int
{
    DoubleClickSnapPitchCenter = 0,
    DoubleClickSnapNearestSemitone = 1,
    DoubleClickSnapNearestScale = 2
};

enum TimelineDisplayMode : int
{
    TimelineDisplayBarsBeats = 0,
    TimelineDisplayClockTime = 1
};

enum TimelineGridDivision : int
{
    TimelineGridWhole = 1,
    TimelineGridHalf = 2,
    TimelineGridQuarter = 4,
    TimelineGridEighth = 8,
    TimelineGridSixteenth = 16,
    TimelineGridThirtySecond = 32
};

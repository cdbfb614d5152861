// Which pitch model the analysis runs; stored as its int value in the settings.
#pragma once

enum class PitchDetectorType : int
{
    RMVPE = 0,
    FCPE = 1
};

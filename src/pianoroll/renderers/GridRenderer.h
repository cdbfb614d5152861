#pragma once

// The piano roll's pitch rows (with black-key shading and scale tints), their lines, and the
// vertical time grid in seconds or in bars, beats and grid steps. Draws in content coordinates.

#include "model/ModelTypes.h"

#include <juce_graphics/juce_graphics.h>

struct CoordinateMapper;
class Project;

class GridRenderer
{
public:
    struct Params
    {
        ScaleMode scaleMode = ScaleModeNone;
        int scaleRootNote = -1;
        bool showScaleColors = false;
        TimelineDisplayMode timelineDisplayMode = TimelineDisplayBarsBeats;
        double gridStepSeconds = 0.0;
        double beatSeconds = 0.0;
        double barSeconds = 0.0;
        int viewWidth = 0;
        int visibleWidth = 0;
        int visibleHeight = 0;
        bool drawRows = true;
        bool drawLines = true;
    };

    explicit GridRenderer(CoordinateMapper* mapper = nullptr) : coordinateMapper(mapper) {}

    void draw(juce::Graphics& g, const Params& params);

    CoordinateMapper* coordinateMapper = nullptr;
    Project* project = nullptr;
};

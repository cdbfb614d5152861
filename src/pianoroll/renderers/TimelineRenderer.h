#pragma once

// The roll's 34 px header: the ruler (bar numbers or clock time) and the loop strip below it with
// the loop range, its ticks and its two handles. Draws in component coordinates.

#include <juce_graphics/juce_graphics.h>

struct CoordinateMapper;
class Project;

class TimelineRenderer
{
public:
    struct TimelineParams
    {
        int displayMode = 0;
        int beatsPerBar = 4;
        double secondsPerBeat = 0.5;
        double secondsPerBar = 2.0;
        int viewWidth = 0;
    };

    struct LoopParams
    {
        int displayMode = 0;
        int beatsPerBar = 4;
        double secondsPerBeat = 0.5;
        double secondsPerBar = 2.0;
        int viewWidth = 0;
        bool loopEnabled = false;
        double loopBegin = 0.0;
        double loopEnd = 0.0;
    };

    explicit TimelineRenderer(CoordinateMapper* mapper = nullptr) : coordinateMapper(mapper) {}

    void drawTimeline(juce::Graphics& g, const TimelineParams& params);
    void drawLoopTimeline(juce::Graphics& g, const LoopParams& params);

    // The beat indices visited in bars and beats: every stride-th from the first visible one,
    // aligned down to a multiple of the stride so bar labels do not jump while scrolling.
    struct BeatWalk
    {
        long long first = 0;
        long long last = 0;
        int stride = 1;
        double pixelsPerBeat = 0.0;
    };
    static BeatWalk beatWalk(double secondsPerBeat, float pixelsPerSecond, int scrollX, double visibleEnd);
    static double clockStep(float pixelsPerSecond);

    CoordinateMapper* coordinateMapper = nullptr;
    Project* project = nullptr;

private:
    double contentEnd(int viewWidth, int scrollX, float pixelsPerSecond) const;
};

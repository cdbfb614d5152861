#pragma once

// Turns a note's stored delta-pitch curve (semitones over the base) and its pitch-tool settings
// (variance, tilt at each end, boundary smoothing towards the neighbours) into the delta that the
// curve rebuilds write into the project. The stored curve itself is never changed.

#include <vector>

class PitchToolOperations
{
public:
    PitchToolOperations() = delete;

    // Boundary values of the neighbouring notes' delta curves.
    struct AdjacentNoteContext
    {
        bool hasLeft = false;
        bool hasRight = false;
        float leftValue = 0.0f;  // last delta value of the preceding note
        float rightValue = 0.0f; // first delta value of the following note
    };

    // Variance, left tilt, right tilt, left smoothing, right smoothing, in that order.
    static std::vector<float> applyAllTransformations(const std::vector<float>& delta, float tiltLeft,
                                                      float tiltRight, float varianceScale,
                                                      int smoothLeftFrames, int smoothRightFrames,
                                                      const AdjacentNoteContext& context);

    // Adds a straight ramp that is 0 at pivot (0..1 across the curve) and +-amount at the far end.
    static std::vector<float> tiltDeltaPitch(const std::vector<float>& delta, float pivot, float amount);
    static std::vector<float> reduceVariance(const std::vector<float>& delta, float scale);
    // Pulls the first (side 0) or last (side 1) frames values towards target, fully at the boundary.
    static std::vector<float> smoothBoundary(const std::vector<float>& delta, int side, int frames, float target);
    static float computeMean(const std::vector<float>& values);
};

// A freehand pitch gesture in integer cents: every point paints the project's F0, delta pitch and
// voiced mask at its frame (gaps between points filled linearly), remembering the first value of
// each touched frame, so that the gesture commits as one "Edit Pitch Curve" step or reverts.
// Shared by Draw mode and PitchEditor.
#pragma once

#include "model/F0FrameEdit.h"
#include "pianoroll/DrawCurve.h"

#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

class PitchUndoManager;
class Project;

class FreehandPitchStroke
{
public:
    FreehandPitchStroke();

    void applyPitchPoint(Project& project, int frame, int cents);
    void startNewPitchCurve(int frame, int cents);
    // Empties the delta curves of the notes under the stroke, widens the F0 dirty range and
    // records the step. Returns false (and changes nothing) when no frame was painted.
    bool commit(Project& project, PitchUndoManager* undoManager);
    // Writes the first values of every painted frame back.
    void revert(Project& project);
    void reset();
    bool hasEdits() const { return !drawEdits.empty(); }

    std::vector<F0FrameEdit> drawEdits;
    std::unordered_map<int, size_t> editIndexByFrame;
    int lastDrawFrame = -1;
    int lastDrawCents = 0;
    DrawCurve* currentStroke = nullptr;
    std::deque<std::unique_ptr<DrawCurve>> strokes;

private:
    void extendStroke(int frame, int cents);
    void paintFrame(Project& project, int frame, int cents);
};

#pragma once

// The undo step of one freehand stroke, "Edit Pitch Curve": the frame edits of the project's
// curves plus the covered notes' own curves and drawn marks, found by id when it runs.

#include "model/UndoActions.h"
#include "pianoroll/FreehandPitchDraw.h"

#include <vector>

class DrawStrokeAction : public UndoableAction
{
public:
    DrawStrokeAction(Project& project, std::vector<F0FrameEdit> edits,
                     std::vector<FreehandPitchDraw::NoteCurves> notes);

    void undo() override;
    void redo() override;
    juce::String getName() const override { return curveEdit.getName(); }
    bool needsNotes() const override { return true; }

    // Widens the project's F0 dirty range to cover [first, last].
    static void widenDirtyRange(Project& project, int first, int last);

private:
    void applyNotes(bool forward);

    F0EditAction curveEdit;
    std::vector<FreehandPitchDraw::NoteCurves> notes;
};

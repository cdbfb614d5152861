// Runs a drag on a pitch-tool handle: every step recomputes the selected notes' shape parameters
// from their values at the press, and the release records one "Apply Pitch Tool" step and marks
// the notes for rendering, or, when the parameters are back at their press values, puts
// everything back and records and marks nothing. The target
// notes are held by id, so notes inserted or erased meanwhile cannot leave it pointing at freed
// memory; a note that is gone is skipped.
#pragma once

#include "model/UndoActions.h"
#include "pianoroll/PitchToolHandles.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <vector>

struct CoordinateMapper;
class Note;
class PitchUndoManager;
class Project;

class PitchToolController
{
public:
    void setProject(Project* newProject);

    bool mouseDown(const juce::MouseEvent& e, const PitchToolHandles& handles,
                   const std::vector<Note*>& selectedNotes, const CoordinateMapper& mapper);
    bool mouseDrag(const juce::MouseEvent& e, std::vector<Note*>& notes, const CoordinateMapper& mapper);
    void applyOperation(std::vector<Note*>& notes, PitchToolHandles::HandleType type, float dx, float dy,
                        const CoordinateMapper& mapper);
    // Ends the drag; returns true when it changed the notes and recorded a step.
    bool mouseUp(const juce::MouseEvent& e, PitchUndoManager* undoManager, std::function<void(int, int)> onRangeChanged);
    // Gives the notes their parameters from the press and the curves their values, and ends the drag.
    void cancel();
    // Forgets a running drag without touching the project (it is being replaced).
    void dropGesture();

    // The target notes as they are now; null for a note that is gone.
    std::vector<Note*> getTargetNotes() const;

    std::function<void()> onParametersChanged;
    Project* project = nullptr;
    bool isDragging = false;
    PitchToolHandles::HandleType activeHandleType = PitchToolHandles::None;
    std::vector<uint64_t> targetNoteIds;
    std::vector<TransformParams> paramsAtPress;
    juce::Point<float> dragStartPosition;

private:
    void reset();
    static std::vector<Note*> presentNotes(const std::vector<Note*>& notes);

    // The project's delta and F0 over the target notes' frames at the press; a drag only rewrites
    // these frames, so a cancel gives them back exactly.
    int savedStartFrame = 0;
    std::vector<float> savedDelta;
    std::vector<float> savedF0;
};

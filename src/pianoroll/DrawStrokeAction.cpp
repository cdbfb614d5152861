/*
 * Undoes and redoes one freehand stroke on two layers: the project's frame curves through an inner
 * edit action, and the notes' own curves and drawn counts through before and after snapshots. The
 * stroke is already in the project when the action is built, so the constructor applies nothing.
 */
#include "pianoroll/DrawStrokeAction.h"

#include "model/Project.h"

// The inner action gets pointers to the project's curves and a callback holding a reference to the
// project, so the project must outlive this step.
DrawStrokeAction::DrawStrokeAction(Project& project, std::vector<F0FrameEdit> edits,
                                   std::vector<FreehandPitchDraw::NoteCurves> touched)
    : curveEdit(&project.audioData.f0, &project.audioData.deltaPitch, &project.audioData.voicedMask, std::move(edits),
                [&project](int first, int last) { widenDirtyRange(project, first, last); }),
      notes(std::move(touched))
{
}

void DrawStrokeAction::undo()
{
    curveEdit.undo();
    applyNotes(false);
}

void DrawStrokeAction::redo()
{
    curveEdit.redo();
    applyNotes(true);
}

void DrawStrokeAction::applyNotes(bool forward)
{
    if (boundProject == nullptr)
        return;
    for (const auto& curves : notes)
    {
        auto* note = boundProject->findNoteById(curves.noteId);
        if (note == nullptr)
            continue;
        if (forward)
        {
            note->originalDeltaPitch = curves.originalAfter;
            note->deltaPitch.clear();
            note->deltaPitch.shrink_to_fit();
            if (curves.drawn)
                ++note->drawnStrokeCount;
        }
        else
        {
            note->originalDeltaPitch = curves.originalBefore;
            note->deltaPitch = curves.deltaBefore;
            if (curves.drawn)
                note->drawnStrokeCount = std::max(note->drawnStrokeCount - 1, 0);
        }
    }
}

void DrawStrokeAction::widenDirtyRange(Project& project, int first, int last)
{
    if (project.f0DirtyStart < 0 || project.f0DirtyStart > first)
        project.f0DirtyStart = first;
    // The end is exclusive: a last frame of 20 is stored as 21.
    if (project.f0DirtyEnd < 0 || project.f0DirtyEnd <= last)
        project.f0DirtyEnd = last + 1;
}

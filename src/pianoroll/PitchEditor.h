// Moves the pitch of several selected notes at once: while the pointer is dragged the notes carry
// a common offset and the base pitch and F0 near them follow live; the release commits one
// "Drag Multiple Notes" step or puts everything back. Also offers a single-note drag, freehand
// drawing and a scale snap of one note. Notes are held by id, so notes inserted or erased during
// a gesture (an undone split, say) leave no dangling pointers; a note that is gone reads as none.
#pragma once

#include "pianoroll/BasePitchDragPreview.h"
#include "pianoroll/FreehandPitchDraw.h"
#include "pianoroll/NotePitchDrag.h"

#include <cstdint>
#include <functional>
#include <vector>

struct CoordinateMapper;
class Note;
class PitchUndoManager;
class Project;

class PitchEditor
{
public:
    PitchEditor();

    void setProject(Project* newProject);
    void setUndoManager(PitchUndoManager* manager) { undoManager = manager; }
    void setCoordinateMapper(CoordinateMapper* mapper) { coordinateMapper = mapper; }
    void setSnapToSemitones(bool snap) { snapToSemitones = snap; }

    void startMultiNoteDrag(const std::vector<Note*>& notes, float y, Note* pressedNote);
    void updateMultiNoteDrag(float x, float y);
    void endMultiNoteDrag();
    void prepareDragBasePreview();
    void applyDragBasePreview(float shift);
    void restoreDragBasePreview();
    Note* findDraggedNoteAt(float x, float y) const;

    void startNoteDrag(Note* note, float y);
    void updateNoteDrag(float y);
    void endNoteDrag();

    void startDrawing(float x, float y);
    void continueDrawing(float x, float y);
    void endDrawing();
    void applyPitchPoint(int frame, int cents);
    void startNewPitchCurve(int frame, int cents);

    void snapNoteToSemitone(Note* note);

    // Abandons every running gesture and puts back what it changed so far.
    void cancelGestures();
    // Forgets every running gesture without touching any project (it is being replaced).
    void dropGestures();

    // The dragged notes as they are now (gone notes left out), and the note under the pointer.
    std::vector<Note*> getDraggedNotes() const;
    Note* getNoteUnderCursor() const;
    Note* getDraggedNote() const;

    std::function<void(Note*)> onNoteSelected;
    std::function<void()> onPitchEdited;
    std::function<void()> onPitchEditFinished;
    std::function<void()> onBasePitchCacheInvalidated;

    Project* project = nullptr;
    PitchUndoManager* undoManager = nullptr;
    CoordinateMapper* coordinateMapper = nullptr;

    bool isDragging = false;
    NotePitchDrag singleDrag;

    bool isMultiNoteDragging = false;
    std::vector<uint64_t> draggedNoteIds;
    uint64_t noteUnderCursorId = 0;
    float dragStartY = 0.0f;
    std::vector<float> midiNotesAtPress;
    std::vector<std::vector<float>> noteF0AtPress;
    BasePitchDragPreview multiPreview;
    bool snapToSemitones = false;

    bool isDrawing = false;
    FreehandPitchDraw stroke;

private:
    void resetMultiDrag();
};

/*
 * Turns pointer positions into pitch edits through three gestures, each with a start, repeated
 * updates and an end. The group drag keeps its press values in arrays parallel to draggedNoteIds
 * and does its own commit, while the single-note drag and the freehand stroke leave the work to
 * singleDrag and stroke. At the end of a gesture the result is written, an undo action goes to
 * undoManager if one is set, and the callbacks run last. cancelGestures and dropGestures both
 * clear the gesture state, but only the first restores the project.
 */
#include "pianoroll/PitchEditor.h"

#include "curves/PitchCurveProcessor.h"
#include "model/PitchUndoManager.h"
#include "model/Project.h"
#include "model/UndoActions.h"
#include "pianoroll/CoordinateMapper.h"
#include "pianoroll/SelectHandler.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

PitchEditor::PitchEditor() = default;

// Swaps the pointer only. A running gesture keeps its ids and press values, so it has to be
// cancelled while the old project is still set, or dropped, before the swap.
void PitchEditor::setProject(Project* newProject) { project = newProject; }

std::vector<Note*> PitchEditor::getDraggedNotes() const
{
    std::vector<Note*> notes;
    if (project == nullptr)
        return notes;
    notes.reserve(draggedNoteIds.size());
    // One pass over the notes whatever the number dragged, first note of each id as findNoteById.
    std::unordered_map<uint64_t, Note*> byId;
    byId.reserve(draggedNoteIds.size());
    // Id 0 means no note. It never enters the map, so the last loop passes over it as well.
    for (auto id : draggedNoteIds)
        if (id != 0)
            byId.emplace(id, nullptr);
    for (auto& note : project->notes)
        if (auto found = byId.find(note.id); found != byId.end() && found->second == nullptr)
            found->second = &note;
    // The result follows the order of draggedNoteIds and gets shorter when notes are gone. Its
    // positions therefore do not index the press arrays: with ids 4, 7, 9 and 7 gone, result[1] is
    // note 9 while midiNotesAtPress[1] belongs to note 7.
    for (auto id : draggedNoteIds)
        if (auto found = byId.find(id); found != byId.end() && found->second != nullptr)
            notes.push_back(found->second);
    return notes;
}

Note* PitchEditor::getNoteUnderCursor() const
{
    return project != nullptr && noteUnderCursorId != 0 ? project->findNoteById(noteUnderCursorId) : nullptr;
}

Note* PitchEditor::getDraggedNote() const { return isDragging ? singleDrag.getNote(project) : nullptr; }

void PitchEditor::startMultiNoteDrag(const std::vector<Note*>& notes, float y, Note* pressedNote)
{
    if (notes.empty() || project == nullptr)
        return;
    // Ids must exist before they are copied below, since a note left at 0 could not be found
    // again.
    project->assignMissingNoteIds();

    draggedNoteIds.clear();
    midiNotesAtPress.clear();
    noteF0AtPress.clear();
    noteUnderCursorId = pressedNote != nullptr ? pressedNote->id : 0;
    dragStartY = y;
    for (auto* note : notes)
    {
        // A null note is skipped for all three arrays together, so index i means the same note in
        // each of them. endMultiNoteDrag depends on that.
        if (note == nullptr)
            continue;
        draggedNoteIds.push_back(note->id);
        midiNotesAtPress.push_back(note->midiNote);
        NotePitchDrag::refreshNoteDelta(*project, *note);
        noteF0AtPress.push_back(NotePitchDrag::f0OfNote(*project, *note));
    }
    prepareDragBasePreview();
    isMultiNoteDragging = true;
}

void PitchEditor::prepareDragBasePreview()
{
    if (project == nullptr)
        return;
    // The filled id list selects the group preview. isMultiNoteDragging would not do as the test,
    // because startMultiNoteDrag sets it only after this call.
    if (!draggedNoteIds.empty())
        multiPreview.prepare(*project, draggedNoteIds);
    else if (singleDrag.isActive())
        singleDrag.preview.prepare(*project, { singleDrag.noteId });
}

// singleDrag.preview is used only while a single drag runs without a group drag; with no drag at
// all the choice falls on multiPreview.
void PitchEditor::applyDragBasePreview(float shift)
{
    if (project == nullptr)
        return;
    (isMultiNoteDragging || !isDragging ? multiPreview : singleDrag.preview).apply(*project, shift);
}

void PitchEditor::restoreDragBasePreview()
{
    if (project == nullptr)
        return;
    (isMultiNoteDragging || !isDragging ? multiPreview : singleDrag.preview).restore(*project);
}

Note* PitchEditor::findDraggedNoteAt(float x, float y) const
{
    if (coordinateMapper == nullptr)
        return nullptr;
    // Where boxes overlap, the note that came first in the list given at the press wins.
    for (auto* note : getDraggedNotes())
        if (!note->rest && CoordinateMapper::boxContains(coordinateMapper->getNoteBounds(*note), x, y))
            return note;
    return nullptr;
}

void PitchEditor::updateMultiNoteDrag(float x, float y)
{
    if (!isMultiNoteDragging || draggedNoteIds.empty() || coordinateMapper == nullptr || project == nullptr)
        return;
    // Screen y grows downwards, so moving up raises the pitch: at 20 pixels per semitone, a press
    // at 300 and a pointer at 250 give 2.5 semitones. Snapping rounds this distance to 3 and not
    // the resulting pitch, so a note at 60.3 goes to 63.3.
    float shift = (dragStartY - y) / coordinateMapper->pixelsPerSemitone;
    if (snapToSemitones)
        shift = std::round(shift);
    // The marks wait for the commit: a drag that ends at no offset changes nothing.
    for (auto* note : getDraggedNotes())
        note->pitchOffset = shift;
    auto* under = findDraggedNoteAt(x, y);
    noteUnderCursorId = under != nullptr ? under->id : 0;
    multiPreview.apply(*project, shift);
}

void PitchEditor::endMultiNoteDrag()
{
    if (!isMultiNoteDragging || draggedNoteIds.empty() || project == nullptr)
    {
        resetMultiDrag();
        return;
    }

    // Notes that went away during the drag are left out, with their press values.
    std::vector<Note*> notes;
    std::vector<float> oldMidi;
    std::vector<std::vector<float>> oldF0;
    // Looks up each id by index instead of using getDraggedNotes, because i is needed to pick the
    // matching press values.
    for (size_t i = 0; i < draggedNoteIds.size(); ++i)
        if (auto* note = project->findNoteById(draggedNoteIds[i]))
        {
            notes.push_back(note);
            oldMidi.push_back(midiNotesAtPress[i]);
            oldF0.push_back(noteF0AtPress[i]);
        }
    if (notes.empty())
    {
        resetMultiDrag();
        return;
    }

    // updateMultiNoteDrag gives the dragged notes one common offset, so the first one still
    // present speaks for the group.
    const float shift = notes.front()->pitchOffset;
    // A drag back to about the press height, within a thousandth of a semitone, counts as no edit:
    // the preview is undone and no undo action is made.
    if (std::abs(shift) < 0.001f)
    {
        multiPreview.restore(*project);
        for (auto* note : notes)
            note->pitchOffset = 0.0f;
        resetMultiDrag();
        return;
    }

    int minStart = notes.front()->startFrame;
    int maxEnd = notes.front()->endFrame;
    for (size_t i = 0; i < notes.size(); ++i)
    {
        auto* note = notes[i];
        // The offset is folded into the pitch, starting from the press value: 60 with a shift of 2
        // becomes 62 with offset 0.
        note->midiNote = oldMidi[i] + shift;
        note->pitchOffset = 0.0f;
        note->dirty = true;
        note->synthWaveform.clear();
        note->synthPreroll = 0;
        // The range is the union of the notes' frames, gaps included: notes at 100 to 140 and 300
        // to 320 give 100 to 320.
        minStart = std::min(minStart, note->startFrame);
        maxEnd = std::max(maxEnd, note->endFrame);
    }
    NotePitchDrag::widenByNeighbours(*project, minStart, maxEnd);

    // The new midiNote values must be in place before this call, which builds the base from them.
    // The undo frames below read their new F0 after it.
    PitchCurveProcessor::rebuildBaseFromNotes(*project);
    if (onBasePitchCacheInvalidated)
        onBasePitchCacheInvalidated();

    auto& f0 = project->audioData.f0;
    const int f0Length = (int) f0.size();
    NotePitchDrag::markDirtyAround(*project, minStart, maxEnd, f0Length);

    if (undoManager != nullptr)
    {
        std::vector<F0FrameEdit> edits;
        for (size_t n = 0; n < notes.size(); ++n)
        {
            const auto* note = notes[n];
            const int end = std::min(note->endFrame, f0Length);
            for (int i = std::max(note->startFrame, 0); i < end; ++i)
            {
                F0FrameEdit edit;
                edit.frame = i;
                // k counts from the note's own start even when that is negative: with startFrame
                // -3 the loop begins at frame 0 with k = 3. Frames beyond the end of the press
                // copy get an old value of 0.
                const int k = i - note->startFrame;
                edit.oldF0 = k < (int) oldF0[n].size() ? oldF0[n][(size_t) k] : 0.0f;
                edit.newF0 = f0[(size_t) i];
                edits.push_back(edit);
            }
        }
        // The callback captures the project itself and not this editor, so a later setProject does
        // not redirect it. The pointer is not owned, so the action must not run after that project
        // is freed.
        Project* owner = project;
        undoManager->addAction(std::make_unique<MultiNotePitchDragAction>(
            notes, &f0, oldMidi, shift, std::move(edits),
            [owner, minStart, maxEnd, f0Length](const std::vector<Note*>&) {
                PitchCurveProcessor::rebuildBaseFromNotes(*owner);
                NotePitchDrag::markDirtyAround(*owner, minStart, maxEnd, f0Length);
            }));
    }

    if (onPitchEdited)
        onPitchEdited();
    if (onPitchEditFinished)
        onPitchEditFinished();
    // The group state is cleared after the callbacks, so they still see isMultiNoteDragging and
    // the dragged ids.
    resetMultiDrag();
}

void PitchEditor::resetMultiDrag()
{
    isMultiNoteDragging = false;
    draggedNoteIds.clear();
    noteUnderCursorId = 0;
    midiNotesAtPress.clear();
    noteF0AtPress.clear();
    multiPreview.clear();
}

void PitchEditor::startNoteDrag(Note* note, float y)
{
    if (note == nullptr || project == nullptr)
        return;
    singleDrag.start(*project, *note, y);
    isDragging = true;
    if (onNoteSelected)
        onNoteSelected(singleDrag.getNote(project));
}

void PitchEditor::updateNoteDrag(float y)
{
    if (!isDragging || project == nullptr || coordinateMapper == nullptr)
        return;
    float offset = (singleDrag.dragStartY - y) / coordinateMapper->pixelsPerSemitone;
    if (snapToSemitones)
        offset = std::round(offset);
    singleDrag.update(*project, offset);
}

void PitchEditor::endNoteDrag()
{
    // The order of the tests matters: end runs only for a live drag with a project, and the
    // clean-up below runs in either case.
    const bool committed = isDragging && project != nullptr
                           && singleDrag.end(*project, undoManager, [this] {
                                  if (onBasePitchCacheInvalidated)
                                      onBasePitchCacheInvalidated();
                              });
    // Unlike the group drag, the state is cleared before the edit callbacks, which therefore find
    // isDragging false.
    singleDrag.clear();
    isDragging = false;
    if (committed)
    {
        if (onPitchEdited)
            onPitchEdited();
        if (onPitchEditFinished)
            onPitchEditFinished();
    }
}

void PitchEditor::startDrawing(float x, float y)
{
    isDrawing = true;
    stroke.reset();
    // The press itself draws the first point, so a click without movement already makes a stroke.
    continueDrawing(x, y);
}

void PitchEditor::continueDrawing(float x, float y)
{
    if (project == nullptr || coordinateMapper == nullptr || project->audioData.f0.empty())
        return;
    // Draw mode's freehand drawing, without its global-offset term.
    const int frame = FreehandPitchDraw::frameAtX(x, coordinateMapper->pixelsPerSecond);
    const int cents = FreehandPitchDraw::centsAtY(y, coordinateMapper->pixelsPerSemitone, 0.0f);
    applyPitchPoint(frame, cents);
    if (onPitchEdited)
        onPitchEdited();
}

void PitchEditor::applyPitchPoint(int frame, int cents)
{
    if (project != nullptr)
        stroke.applyPitchPoint(*project, frame, cents);
}

void PitchEditor::startNewPitchCurve(int frame, int cents) { stroke.startNewPitchCurve(frame, cents); }

void PitchEditor::endDrawing()
{
    auto step = project != nullptr ? stroke.commit(*project) : nullptr;
    // Noted before the step is moved away, since the pointer no longer tells afterwards. A stroke
    // is thus reported as finished even when there is no undo manager.
    const bool committed = step != nullptr;
    if (step != nullptr && undoManager != nullptr)
        undoManager->addAction(std::move(step));
    isDrawing = false;
    stroke.reset();
    if (committed && onPitchEditFinished)
        onPitchEditFinished();
}

void PitchEditor::snapNoteToSemitone(Note* note)
{
    if (note == nullptr || project == nullptr)
        return;
    // The scale search shared with the select handler's double-click; semitone when no scale.
    const float target = SelectHandler::snapTarget(note->midiNote + note->pitchOffset, project->pitchReferenceHz,
                                                   project->scaleMode, project->scaleRootNote,
                                                   DoubleClickSnapPitchCenter);
    // The target is an absolute pitch, but only the offset changes: with midiNote 60, offset 0.4
    // and a target of 60, the new offset is 0 and midiNote stays as it is.
    const float newOffset = target - note->midiNote;
    if (std::abs(newOffset - note->pitchOffset) <= 0.001f)
        return;
    // The action is built before the note changes, because it takes the old offset from the note.
    if (undoManager != nullptr)
        undoManager->addAction(std::make_unique<NoteFloatPropertyAction>(note, note->pitchOffset, newOffset,
                                                                         &Note::setPitchOffset, "Change Pitch Offset"));
    note->setPitchOffset(newOffset);
    note->dirty = true;
    if (onPitchEdited)
        onPitchEdited();
    if (onPitchEditFinished)
        onPitchEditFinished();
}

void PitchEditor::cancelGestures()
{
    if (project == nullptr)
    {
        dropGestures();
        return;
    }
    if (isMultiNoteDragging)
    {
        multiPreview.restore(*project);
        for (auto* note : getDraggedNotes())
            note->pitchOffset = 0.0f;
    }
    // Must follow the loop above: it empties the id list that getDraggedNotes reads, and the
    // offsets would stay in the notes.
    resetMultiDrag();
    if (isDragging)
        singleDrag.cancel(*project);
    singleDrag.clear();
    isDragging = false;
    if (isDrawing)
        stroke.cancel(*project);
    stroke.reset();
    isDrawing = false;
}

void PitchEditor::dropGestures()
{
    // Only our own state: the project these refer to may already be freed.
    resetMultiDrag();
    singleDrag.clear();
    isDragging = false;
    isDrawing = false;
    stroke.reset();
}

// One note dragged up or down: its state from the press, the base-pitch preview that follows it,
// and the commit that folds the offset into the MIDI note and records "Drag Note Pitch". Shared by
// the select handler and PitchEditor. The note is held by id: a note inserted or erased meanwhile
// cannot leave the drag pointing at freed memory, and a note that is gone ends the drag as none.
#pragma once

#include "pianoroll/BasePitchDragPreview.h"

#include <cstdint>
#include <functional>
#include <vector>

class Note;
class PitchUndoManager;
class Project;

class NotePitchDrag
{
public:
    // Refreshes the note's own delta curve from the project, keeps the press values and prepares
    // the preview.
    void start(Project& project, Note& note, float y);
    // Sets the note's offset and moves the preview with it. Marks nothing for rendering: only a
    // commit does, so a drag that ends where it began leaves the marks as they were.
    void update(Project& project, float offset);
    // Ends the drag: an offset under 0.001 semitone puts the curves back and records nothing;
    // otherwise the move is committed and marked for rendering. Returns true when it committed.
    bool end(Project& project, PitchUndoManager* undoManager, const std::function<void()>& onBaseRebuilt);
    // Puts the curves back, zeroes the offset and ends the drag.
    void cancel(Project& project);
    // Ends the drag without touching any project.
    void clear();

    bool isActive() const { return noteId != 0; }
    Note* getNote(Project* project) const;

    // The note's own delta curve over its frames, taken from the project's (0 outside it).
    static void refreshNoteDelta(const Project& project, Note& note);
    static std::vector<float> f0OfNote(const Project& project, const Note& note);
    // Widens [start, end) by the notes that end or begin within 30 frames of it.
    static void widenByNeighbours(const Project& project, int& start, int& end);
    // Widens the project's F0 dirty range by [start - 60, end + 60), clamped to the F0 curve.
    static void markDirtyAround(Project& project, int start, int end, int f0Length);

    uint64_t noteId = 0;
    float dragStartY = 0.0f;
    float midiNoteAtPress = 60.0f;
    std::vector<float> f0AtPress;
    BasePitchDragPreview preview;
};

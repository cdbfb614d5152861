// Splits one note in two at a frame: the note keeps the left part in its place, a new note for
// the right part is appended, and the split is recorded as one undo step. The two parts share out
// the note's clips, mel frames and curves, and the right part carries on the note's settings so
// that neither half sounds different from the unsplit note.
#pragma once

#include <functional>

struct CoordinateMapper;
class Note;
class PitchUndoManager;
class Project;

class NoteSplitter
{
public:
    // Both parts keep more than this many frames.
    static constexpr int minimumPartFrames = 5;
    // Rendered audio each half of a synthesized clip keeps past the split, for the junction fade.
    static constexpr int clipRollSamples = 256;

    bool splitNoteAtFrame(Note* note, int frame);
    bool splitNoteAtX(Note* note, float x);
    // The first non-rest note whose box contains the content point.
    Note* findNoteAt(float x, float y) const;

    std::function<void()> onNotesChanged;
    Project* project = nullptr;
    PitchUndoManager* undoManager = nullptr;
    CoordinateMapper* mapper = nullptr;
};

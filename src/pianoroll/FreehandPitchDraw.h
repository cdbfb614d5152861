#pragma once

// The freehand pitch drawing shared by Draw mode and the pitch editor: pointer positions become
// whole-cent points, gaps between points are filled by straight lines, and each touched frame's F0,
// delta and voicing are written into the project at once. Only frames under a non-rest note are
// drawn: the gaps between notes play the recording, so a stroke there would never be heard.
//
// The drawn deltas also go into the covered notes' own analysed curves, so that a later rebuild of
// the curves from the notes keeps the drawing, and each such note is marked as drawn so the
// renderer does not hand it back to the recording. The undo step restores all of it.

#include "model/F0FrameEdit.h"
#include "pianoroll/DrawCurve.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

class Project;
class UndoableAction;

class FreehandPitchDraw
{
public:
    static int frameAtX(float x, float pixelsPerSecond);
    // The row centre of MIDI m gives 100 m less the subtracted offset (Draw mode subtracts the global
    // pitch offset so the shifted curve lands under the pointer).
    static int centsAtY(float y, float pixelsPerSemitone, float subtractedOffset);

    // Drops any stroke state (values already written stay).
    void reset();
    void applyPitchPoint(Project& project, int frame, int cents);
    void startNewPitchCurve(int frame, int cents);

    bool hasEdits() const { return ! edits.empty(); }
    const std::vector<F0FrameEdit>& getEdits() const { return edits; }
    const std::deque<std::unique_ptr<DrawCurve>>& getStrokes() const { return strokes; }

    // Ends the stroke: widens the F0 dirty range and returns the undo step (already applied), or
    // null when nothing was drawn. The stroke state is reset either way when there were edits.
    std::unique_ptr<UndoableAction> commit(Project& project);
    // Writes back every value the stroke changed and resets.
    void cancel(Project& project);

    // Snapshot of one note's curves before and after a stroke (found again by id).
    struct NoteCurves
    {
        uint64_t noteId = 0;
        std::vector<float> originalBefore;
        std::vector<float> deltaBefore;
        std::vector<float> originalAfter;
        bool drawn = false; // drawn on, not only emptied of its working curve
    };

private:
    void paintFrame(Project& project, int frame, int cents);
    void buildCoverage(const Project& project);
    int noteIndexAt(int frame) const;
    // The table's note for the frame still exists and covers it.
    bool coverageHolds(const Project& project, int frame) const;

    std::vector<F0FrameEdit> edits;
    std::unordered_map<int, size_t> editIndexByFrame;
    int lastDrawFrame = -1;
    int lastDrawCents = 0;
    DrawCurve* currentStroke = nullptr;
    std::deque<std::unique_ptr<DrawCurve>> strokes;

    std::vector<NoteCurves> touchedNotes;
    std::unordered_map<uint64_t, size_t> touchedIndexById;
    // Per frame: index of the first non-rest note covering it, -1 for none; built at a stroke's start.
    std::vector<int32_t> coverage;
    bool coverageBuilt = false;
};

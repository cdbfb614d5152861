#pragma once

// Turns an analysed take into piano-roll notes: notes from the note detector's events (with its
// chunks kept for display), boundaries moved onto the voice-active frames, and notes from the
// pitch curve alone for a project without samples.

#include "analysis/GAMEDetector.h"

#include <vector>

class Project;

class NoteSegmentation
{
public:
    // Chunk ranges and debug chunks from the detector's chunks, one note per sung event of at least
    // three frames; rests are kept in the debug chunks only. A note whose mostly voiced frames agree
    // among themselves takes their pitch when the event's lies more than half a semitone outside them.
    static void buildNotesFromEvents(Project& project, const std::vector<GAMEDetector::NoteEvent>& events,
                                     const std::vector<GAMEDetector::ChunkRange>& chunks);

    // Moves each note's start back (at most 14 frames) and end forward (at most 10) over
    // voice-active frames, taking in short rests that are mostly voiced, never across a neighbour.
    static void refineBoundaries(Project& project);

    // Notes from the F0 curve: a pitch change must hold for three voiced frames; notes shorter than
    // five frames are dropped. Rebuilds the curves.
    static void segmentFromF0(Project& project);
};

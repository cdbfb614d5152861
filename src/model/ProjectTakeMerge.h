// Files a newly analysed take into the project of the host timeline. The take (a project whose
// frames start at its own 0) either becomes the project, placed at its host start, or is merged
// into an existing project at that start: its audio, curves, mel frames and notes replace what the
// existing project had in the take's span, and what lies outside the span stays as it was.
#pragma once

#include <utility>
#include <vector>

class Project;

class ProjectTakeMerge
{
public:
    // A first take: the take starts at timeline 0 and is moved to max(seconds, 0) with
    // ProjectTimelineMove, so its stored offset equals its silent lead-in like any placed take.
    static void placeFirstTake(Project& take, double seconds, const std::vector<float>& silentMelFrame = {});

    // Merges `take` into `project` at max(seconds, 0): samples at round(t × rate) and frames at
    // round(t × rate / 512) of the project's rate. Every series grows to reach the take; new mel
    // frames between the two are `silentMelFrame` (the analyser's frame of silence), or hold
    // ProjectTimelineMove::silentMelValue() in each band when its band count does not fit, so
    // every frame keeps the mel's band count. Notes, chunk ranges and debug chunks of the project
    // that overlap the take's frames are replaced by the take's. The project's timeline offset
    // becomes the earlier of its own and the take's start. Throws std::length_error when the
    // merged audio would not fit an audio buffer. Returns the frames the take's curves now hold
    // in the project [first, end).
    static std::pair<int, int> mergeInto(Project& project, const Project& take, double seconds,
                                         const std::vector<float>& silentMelFrame = {});
};

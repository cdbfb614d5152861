// The live base-pitch preview of a pitch drag: over a limited frame range the project's base
// pitch, base F0 and F0 follow the dragged notes' shift without a full rebuild, and are put back
// bit for bit when the drag ends without a change. Shared by the select handler and PitchEditor.
#pragma once

#include <cstdint>
#include <vector>

class Project;

class BasePitchDragPreview
{
public:
    // Computes the range and weights for the notes with the given ids and saves the curves over
    // it. Returns false (and keeps no range) when the curves are empty or the range is empty.
    bool prepare(Project& project, const std::vector<uint64_t>& movedNoteIds);
    // Writes the curves for a shift in semitones; a change under 1e-4 semitone is skipped.
    void apply(Project& project, float shift);
    // Puts the saved curves back.
    void restore(Project& project);
    void clear();
    bool hasRange() const { return startFrame >= 0 && endFrame > startFrame && !weights.empty(); }

    float lastShift = 0.0f;
    int startFrame = -1;
    int endFrame = -1;
    std::vector<float> weights;
    std::vector<float> savedBasePitch;
    std::vector<float> savedBaseF0;
    std::vector<float> savedF0;

private:
    bool curvesReach(const Project& project) const;
};

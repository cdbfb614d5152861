#pragma once

// While notes are dragged up or down, the base pitch under them follows at every mouse move. This
// computes once per drag how strongly each frame's base follows the dragged notes: 1 where dragged
// notes govern the base, 0 where notes that stay govern it, and the base curve's cosine transition
// in between. Nothing in the project is changed.

#include <functional>
#include <vector>

class Note;

struct BasePitchPreviewRange
{
    int startFrame = -1; // -1 when there is no span
    int endFrame = -1;   // exclusive; -1 when there is no span
    std::vector<float> weights; // one per frame of [startFrame, endFrame)
};

// notes: the project's notes; frameCount: the base-pitch frame count (the span never reaches past
// it); isAffected marks the notes whose pitch will change (an empty function marks none).
BasePitchPreviewRange computeBasePitchPreviewRange(const std::vector<Note>& notes, int frameCount,
                                                   const std::function<bool(const Note&)>& isAffected);

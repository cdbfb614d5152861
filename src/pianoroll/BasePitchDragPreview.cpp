/*
 * Previews a pitch drag by bending a stretch of the project's curves in place, without touching
 * the notes. A successful prepare copies the stretch and its weights, apply rewrites it from those
 * copies for the current shift, and restore puts the copies back. The copies survive restore, so
 * another apply can follow; clear drops them. Delta pitch and the voiced mask are only read.
 */
#include "pianoroll/BasePitchDragPreview.h"

#include "curves/BasePitchPreview.h"
#include "model/Project.h"

#include <algorithm>
#include <cmath>

namespace
{
// MIDI 69 gives 440 Hz, since 69 / 12 = 5.75 makes the exponent 0; 81 gives 880.
float midiToHz(float midi) { return 440.0f * std::exp2(midi * (1.0f / 12.0f) - 5.75f); }
} // namespace

bool BasePitchDragPreview::prepare(Project& project, const std::vector<uint64_t>& movedNoteIds)
{
    // Clearing first means a false return leaves no range or copies from an earlier drag.
    clear();
    auto& audio = project.audioData;
    if (audio.basePitch.empty() || audio.f0.empty() || movedNoteIds.empty())
        return false;

    auto range = computeBasePitchPreviewRange(project.notes, (int) audio.basePitch.size(), [&](const Note& note) {
        return std::find(movedNoteIds.begin(), movedNoteIds.end(), note.id) != movedNoteIds.end();
    });
    if (range.startFrame < 0 || range.endFrame <= range.startFrame || range.weights.empty())
        return false;
    if ((int) audio.basePitch.size() < range.endFrame || (int) audio.f0.size() < range.endFrame)
        return false;

    startFrame = range.startFrame;
    endFrame = range.endFrame;
    weights = std::move(range.weights);
    savedBasePitch.assign(audio.basePitch.begin() + startFrame, audio.basePitch.begin() + endFrame);
    savedF0.assign(audio.f0.begin() + startFrame, audio.f0.begin() + endFrame);
    // Kept as well so that a drag without a change gives the curve back bit for bit.
    const auto baseF0End = std::min((size_t) endFrame, audio.baseF0.size());
    // baseF0 may be shorter than basePitch, so this copy can cover only the front of the range or
    // stay empty.
    if ((size_t) startFrame < baseF0End)
        savedBaseF0.assign(audio.baseF0.begin() + startFrame, audio.baseF0.begin() + (std::ptrdiff_t) baseF0End);
    lastShift = 0.0f;
    return true;
}

bool BasePitchDragPreview::curvesReach(const Project& project) const
{
    const auto& audio = project.audioData;
    return hasRange() && (int) savedBasePitch.size() == endFrame - startFrame
           && (int) savedF0.size() == endFrame - startFrame && (int) audio.basePitch.size() >= endFrame
           && (int) audio.f0.size() >= endFrame;
}

void BasePitchDragPreview::apply(Project& project, float shift)
{
    // Compares with the last shift, not with zero, so returning to 0 after a move still rewrites
    // the curves.
    if (std::abs(shift - lastShift) < 1.0e-4f)
        return;
    lastShift = shift;
    if (!curvesReach(project))
        return;

    auto& audio = project.audioData;
    if (audio.baseF0.size() < audio.basePitch.size())
        audio.baseF0.resize(audio.basePitch.size(), 0.0f);

    const int count = std::min((int) weights.size(), endFrame - startFrame);
    for (int k = 0; k < count; ++k)
    {
        const int i = startFrame + k;
        // Starting from the saved pitch keeps repeated calls from adding up: saved 60, weight 0.5
        // and shift 2 give 61 each time.
        const float b = std::fma(weights[(size_t) k], shift, savedBasePitch[(size_t) k]);
        audio.basePitch[(size_t) i] = b;
        audio.baseF0[(size_t) i] = midiToHz(b);
        // Frames past the mask's end count as voiced, and those past deltaPitch's end get a delta
        // of 0.
        const bool voiced = (size_t) i >= audio.voicedMask.size() || audio.voicedMask[(size_t) i];
        const float d = (size_t) i < audio.deltaPitch.size() ? audio.deltaPitch[(size_t) i] : 0.0f;
        audio.f0[(size_t) i] = voiced ? midiToHz(b + d) : 0.0f;
    }
}

void BasePitchDragPreview::restore(Project& project)
{
    if (!curvesReach(project))
        return;
    auto& audio = project.audioData;
    for (int k = 0; k < endFrame - startFrame; ++k)
    {
        const auto i = (size_t) (startFrame + k);
        audio.basePitch[i] = savedBasePitch[(size_t) k];
        // Frames with no saved baseF0, such as those apply added by resizing, are computed from
        // the restored pitch.
        if (i < audio.baseF0.size())
            audio.baseF0[i] = (size_t) k < savedBaseF0.size() ? savedBaseF0[(size_t) k]
                                                              : midiToHz(savedBasePitch[(size_t) k]);
        audio.f0[i] = savedF0[(size_t) k];
    }
    lastShift = 0.0f;
}

void BasePitchDragPreview::clear()
{
    startFrame = -1;
    endFrame = -1;
    weights.clear();
    savedBasePitch.clear();
    savedBaseF0.clear();
    savedF0.clear();
    lastShift = 0.0f;
}

#pragma once

// Keeps a project's pitch curves (base pitch, delta pitch, base F0 and F0) consistent with its
// notes. All conversions use A4 = 440 Hz; the project's pitch reference plays no part here.
// The functions keep no state; the caller must hold the project exclusively while one runs.

#include <vector>

class Note;
class Project;

class PitchCurveProcessor
{
public:
    PitchCurveProcessor() = delete;

    // A copy of f0 with every frame that is unvoiced (f0 <= 0, or masked off) filled along a straight
    // line in log frequency between the nearest usable frames; the ends hold the nearest usable value.
    // An empty mask marks every frame as voiced; frames beyond a shorter mask are unusable.
    static std::vector<float> interpolateWithUvMask(const std::vector<float>& f0,
                                                    const std::vector<bool>& voicedMask);

    // Derives base, delta, base F0 and F0 from an analysed F0 curve and the notes, and stores every
    // non-rest note's originalDeltaPitch. f0 may be the project's own AudioData::f0.
    static void rebuildCurvesFromSource(Project& project, const std::vector<float>& f0);

    // Rebuilds base, delta, base F0 and F0 from the notes and their pitch-tool settings, over the
    // mel spectrogram's frame count. The delta is rewritten under the sung notes only: frames
    // between them keep theirs, so the F0 there follows the base with the voice's own inflection.
    static void rebuildBaseFromNotes(Project& project);

    // The whole base is regenerated, but delta, base F0 and F0 are refreshed only around the given
    // notes (pointers into project.notes; null entries and rests are ignored).
    static void rebuildBaseFromNotesForDrag(Project& project, const std::vector<Note*>& notes);

    // Rewrites the delta under the given notes and the F0 over their span; base and base F0 stay.
    static void rebuildDeltaForNotes(Project& project, const std::vector<Note*>& notes);

    // F0 in Hz composed from base + semitoneShift + delta, one value per base frame. With voicedOnly,
    // frames the voiced mask marks unvoiced stay 0 (frames beyond the mask count as voiced).
    static std::vector<float> composeF0(const Project& project, bool voicedOnly, float semitoneShift);

    // Stores composeF0 of the same arguments as the project's F0 curve.
    static void composeF0InPlace(Project& project, bool voicedOnly, float semitoneShift);
};

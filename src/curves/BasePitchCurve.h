#pragma once

// The base pitch: the smooth melody line the notes imply. Inside a note it holds the note's pitch;
// between notes it glides to the next pitch around the middle of the gap, shaped by an 80 ms
// half-cosine kernel on a one-millisecond grid. Conversions use A4 = 440 Hz.

#include <vector>

class BasePitchCurve
{
public:
    BasePitchCurve() = delete;

    struct NoteSegment
    {
        int startFrame = 0;
        int endFrame = 0; // exclusive
        float pitch = 0.0f; // MIDI
    };

    // 81 weights (one per millisecond), one half period of a cosine, normalised to sum 1.
    static std::vector<double> createCosineKernel();
    static const std::vector<double>& getCosineKernel();

    // frameCount base-pitch values (MIDI); empty when frameCount < 1 or there are no segments.
    static std::vector<float> generateForNotes(const std::vector<NoteSegment>& segments, int frameCount);
    static std::vector<float> generateForNote(int startFrame, int endFrame, float pitch, int frameCount);

    // Per frame of f0: its MIDI pitch minus basePitch[startFrame + i]; unvoiced frames and frames
    // outside the base are 0.
    static std::vector<float> calculateDeltaPitch(const std::vector<float>& f0,
                                                  const std::vector<float>& basePitch, int startFrame);

    // frameCount Hz values of the base shifted by semitoneShift; frames past the base are 0.
    static std::vector<float> applyBasePitchChange(const std::vector<float>& basePitch, float semitoneShift,
                                                   int frameCount);
};

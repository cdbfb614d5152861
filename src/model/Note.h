// One note of the take: its place in the recording and on the timeline, its pitch and pitch-tool
// settings, its own curves and audio clips. A plain value type; copies share the clips, and edit()
// clones a clip first while another copy holds it.
#pragma once

#include "model/SharedMel.h"
#include "model/SharedVector.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

class Note
{
public:
    Note() = default;
    Note(int startFrame, int endFrame, float midiNote);

    void setPitchOffset(float value);
    void setVarianceScale(float value);

    // f0Values shifted by pitchOffset; unvoiced (<= 0) values stay 0.
    std::vector<float> getAdjustedF0() const;
    // One Hz value per frame of the note from midiNote + pitchOffset + deltaPitch.
    std::vector<float> computeF0FromDelta() const;

    bool containsFrame(int frame) const { return startFrame <= frame && frame < endFrame; }
    // True when nothing about the note would make it sound different from the recording.
    bool isNeutralForOriginalWaveform() const;
    void setClipMel(std::vector<std::vector<float>> mel);

    int32_t srcStartFrame = 0;
    int32_t srcEndFrame = 0;
    int32_t startFrame = 0;
    int32_t endFrame = 0;
    float midiNote = 60.0f;
    float originalMidiNote = 60.0f;
    float pitchOffset = 0.0f;
    float volumeDb = 0.0f;
    std::vector<float> deltaPitch;
    std::vector<float> originalDeltaPitch;
    float tiltLeft = 0.0f;
    float tiltRight = 0.0f;
    float varianceScale = 1.0f;
    int32_t smoothLeftFrames = 0;
    int32_t smoothRightFrames = 0;
    float deltaScale = 1.0f;
    float deltaOffset = 0.0f;
    bool vibratoEnabled = false;
    float vibratoRateHz = 5.0f;
    float vibratoDepthSemitones = 0.0f;
    float vibratoPhaseRadians = 0.0f;
    std::vector<float> f0Values;
    SharedVector<float> clipWaveform;
    SharedVector<float> srcClipWaveform;
    SharedVector<float> synthWaveform;
    int32_t synthPreroll = 0;
    SharedMel clipMel;
    bool selected = false;
    bool dirty = false;
    bool rest = false;
    juce::String lyric;
    juce::String phoneme;

    // Freehand strokes over the note that are not undone. A drawn curve must be rendered even when
    // every other field is neutral, also after the project is opened again: saved as "drawnStrokes".
    int32_t drawnStrokeCount = 0;

    // Identity within one project, handed out by Project (0 = not yet assigned). In memory only:
    // never written to files. Copies and moves keep it.
    uint64_t id = 0;
};

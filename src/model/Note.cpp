/*
 * Turns a note's pitch settings, held in semitones, into Hz curves, and decides whether the note
 * can still be played from the recording.
 */
#include "model/Note.h"

#include <cmath>
#include <utility>

Note::Note(int start, int end, float pitch)
    : srcStartFrame(start),
      srcEndFrame(end),
      startFrame(start),
      endFrame(end),
      midiNote(pitch),
      originalMidiNote(pitch)
{
}

void Note::setPitchOffset(float value)
{
    pitchOffset = value;
}

void Note::setVarianceScale(float value)
{
    varianceScale = value;
}

std::vector<float> Note::getAdjustedF0() const
{
    if (f0Values.empty() || pitchOffset == 0.0f)
        return f0Values;

    // Twelve semitones double the frequency: an offset of 12 gives a ratio of 2, so 220 Hz becomes
    // 440 Hz.
    const float ratio = std::exp2(pitchOffset / 12.0f);
    std::vector<float> result(f0Values.size());
    for (std::size_t i = 0; i < f0Values.size(); ++i)
        result[i] = f0Values[i] > 0.0f ? f0Values[i] * ratio : 0.0f;
    return result;
}

std::vector<float> Note::computeF0FromDelta() const
{
    // Widened before subtracting so extreme frame numbers cannot overflow; an empty or reversed
    // note gives an empty curve.
    const int64_t length = static_cast<int64_t>(endFrame) - startFrame;
    if (length <= 0)
        return {};

    std::vector<float> result(static_cast<std::size_t>(length));
    const float pitch = midiNote + pitchOffset;
    for (std::size_t i = 0; i < result.size(); ++i)
    {
        // Frames past the end of deltaPitch lie on the plain note pitch, so a short or empty curve
        // still yields one value per frame.
        const float d = i < deltaPitch.size() ? deltaPitch[i] : 0.0f;
        result[i] = 440.0f * std::exp2((pitch + d - 69.0f) / 12.0f);
    }
    return result;
}

bool Note::isNeutralForOriginalWaveform() const
{
    constexpr float eps = 0.001f;
    const bool neutralPitch = std::abs(midiNote - originalMidiNote) <= eps && std::abs(pitchOffset) <= eps
                              && std::abs(volumeDb) <= eps && std::abs(tiltLeft) <= eps
                              && std::abs(tiltRight) <= eps && std::abs(varianceScale - 1.0f) <= eps
                              && std::abs(deltaScale - 1.0f) <= eps && std::abs(deltaOffset) <= eps;
    const bool noSmoothing = smoothLeftFrames == 0 && smoothRightFrames == 0;
    // Vibrato that is switched off, or on with almost no depth, changes nothing, whatever its rate
    // and phase.
    const bool noVibrato = ! vibratoEnabled || vibratoDepthSemitones <= eps;
    return neutralPitch && noSmoothing && noVibrato && drawnStrokeCount == 0;
}

void Note::setClipMel(std::vector<std::vector<float>> mel)
{
    clipMel = std::move(mel);
}

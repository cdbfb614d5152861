// The piano roll's zoom and scroll, shared read-only with everything that converts between time,
// pitch and content pixels (renderers, editing parts, handlers). The roll writes it in the same
// step as its own fields, so both always agree.
#pragma once

#include <juce_graphics/juce_graphics.h>

class Note;

struct CoordinateMapper
{
    // 512 samples at 44100 Hz, as the float the roll's formulas use.
    static constexpr float secondsPerFrame = 0.011609977f;
    static constexpr float highestMidi = 89.0f;

    float pixelsPerSecond = 100.0f;
    float pixelsPerSemitone = 45.0f;
    double scrollX = 0.0;
    double scrollY = 0.0;

    float timeToX(double seconds) const { return (float) (seconds * pixelsPerSecond); }
    double xToTime(float x) const { return (double) x / pixelsPerSecond; }
    float midiToY(float midi) const { return (highestMidi - midi) * pixelsPerSemitone; }
    float yToMidi(float y) const { return highestMidi - y / pixelsPerSemitone; }
    float frameToX(float frame) const { return frame * pixelsPerSecond * secondsPerFrame; }

    // The note's box in content pixels, at its MIDI note plus its pitch offset.
    juce::Rectangle<float> getNoteBounds(const Note& note) const;
    static juce::Rectangle<float> getNoteBounds(const Note& note, float pixelsPerSecond, float pixelsPerSemitone);
    // Left and top edges inside, right and bottom edges outside.
    static bool boxContains(const juce::Rectangle<float>& box, float x, float y);
};

/*
 * Turns a note's frame span and pitch into a box one semitone high, and tests points against such
 * boxes.
 */
#include "pianoroll/CoordinateMapper.h"

#include "model/Note.h"

juce::Rectangle<float> CoordinateMapper::getNoteBounds(const Note& note) const
{
    return getNoteBounds(note, pixelsPerSecond, pixelsPerSemitone);
}

juce::Rectangle<float> CoordinateMapper::getNoteBounds(const Note& note, float pps, float ppst)
{
    const float perFrame = pps * secondsPerFrame;
    const float left = perFrame * (float) note.startFrame;
    const float width = perFrame * (float) (note.endFrame - note.startFrame);
    // Y grows downward from the top pitch: MIDI 60 with offset 0.5 at 45 pixels per semitone gives
    // 28.5 * 45 = 1282.5.
    const float top = (highestMidi - (note.midiNote + note.pitchOffset)) * ppst;
    return { left, top, width, ppst };
}

bool CoordinateMapper::boxContains(const juce::Rectangle<float>& box, float x, float y)
{
    return box.getX() <= x && x < box.getRight() && box.getY() <= y && y < box.getBottom();
}

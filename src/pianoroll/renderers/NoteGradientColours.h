#pragma once

// The tuning colours of notes: blue on the tuning grid, through violet and pink, to red half a
// semitone off. Shared by the note bodies and the overview strip so both read the same.

#include <juce_graphics/juce_graphics.h>

struct NoteGradientColours
{
    juce::Colour centre; // at the note's centre line
    juce::Colour side;   // at its top and bottom edges
};

// pitch is the MIDI note plus its offset; the grid follows the reference, clamped to 380..480 Hz.
NoteGradientColours getNoteGradientColours(float pitch, int pitchReferenceHz);

// A vertical gradient over bounds: side colour at both edges, the centre colour at centreY.
void setNoteGradientFill(juce::Graphics& g, const juce::Rectangle<float>& bounds, float centreY,
                         const NoteGradientColours& colours);

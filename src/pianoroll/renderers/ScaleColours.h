#pragma once

// The tint of each scale mode and the in-scale test that the grid and the keys share.

#include "model/ModelTypes.h"

#include <juce_graphics/juce_graphics.h>

namespace ScaleColours
{
juce::Colour tintFor(int scaleMode);
// Colouring applies only to a real scale (not none or chromatic) with a root.
bool isActive(bool showScaleColors, int scaleMode, int rootNote);
// The pitch class is in the mode's scale on this root (the major table for unknown modes).
bool isInScale(int midiNote, int scaleMode, int rootNote);
} // namespace ScaleColours

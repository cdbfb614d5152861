#pragma once

// The 30 px keyboard column at the roll's left: one key per MIDI note 30 to 89 with its name and,
// for a chosen scale, tinted bodies and markers for the root and the scale's notes.

#include "model/ModelTypes.h"

#include <juce_graphics/juce_graphics.h>

struct CoordinateMapper;

class PianoKeysRenderer
{
public:
    explicit PianoKeysRenderer(CoordinateMapper* mapper = nullptr) : coordinateMapper(mapper) {}

    void draw(juce::Graphics& g, int height, int bottomInset, ScaleMode scaleMode, int rootNote, bool showScaleColors);

    CoordinateMapper* coordinateMapper = nullptr;
};

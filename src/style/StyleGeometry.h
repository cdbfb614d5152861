#pragma once

// Geometry shared by the look-and-feels: the rectangle a 1-pixel outline is stroked along.

#include <juce_graphics/juce_graphics.h>

#include <algorithm>

namespace StyleGeometry
{
inline juce::Rectangle<float> insetRect(float width, float height)
{
    return { 0.5f, 0.5f, std::max(width - 1.0f, 0.0f), std::max(height - 1.0f, 0.0f) };
}
} // namespace StyleGeometry

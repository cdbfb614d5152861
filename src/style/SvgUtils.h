#pragma once

// Turns SVG data into drawables and recolours them, so one monochrome icon can be shown in any
// theme colour. Failures give an empty pointer.

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class SvgUtils
{
public:
    static void tintDrawable(juce::Drawable* drawable, juce::Colour colour);

    static std::unique_ptr<juce::Drawable> loadSvg(const char* data, int size);
    static std::unique_ptr<juce::Drawable> loadSvg(const char* data, int size, juce::Colour colour);

    static std::unique_ptr<juce::Drawable> createDrawableFromSvg(const juce::String& svgText);
    static std::unique_ptr<juce::Drawable> createDrawableFromSvg(const juce::String& svgText, juce::Colour colour);

    SvgUtils() = delete;
};

#pragma once

// Process-wide holder of the user-interface font ("Montserrat", style "Medium"). Reference counted
// by initializeUiResources/shutdownUiResources so that several editor windows can share it.

#include <juce_graphics/juce_graphics.h>

class AppFont
{
public:
    static AppFont& getInstance();

    static juce::Font getFont(float height);
    static juce::Font getBoldFont(float height);

    ~AppFont();

    // Nothing ever loads a typeface here today; the fields mirror TimecodeFont so both holders
    // follow the same take/give-back rules.
    juce::Typeface::Ptr typeface;
    bool loaded = false;
    bool initialised = false;
    int refCount = 0;

private:
    AppFont() = default;
};

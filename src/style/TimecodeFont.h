#pragma once

// Process-wide holder of the bold font of the time display and the timeline ruler, made from the
// installed "Sarasa-UI-Music-Regular.ttf" when initializeUiResources finds it, else a system font.

#include <juce_graphics/juce_graphics.h>

class TimecodeFont
{
public:
    static TimecodeFont& getInstance();

    static juce::Font getBoldFont(float height);

    ~TimecodeFont();

    juce::Typeface::Ptr typeface;
    bool loaded = false;
    bool initialised = false;
    int refCount = 0;

private:
    TimecodeFont() = default;
};

#pragma once

// Process-wide holder of the bold font of the time display and the timeline ruler, made from the
// installed "Sarasa-UI-Music-Regular.ttf" when initializeUiResources finds it, else a system font.

#include "style/FontHolder.h"

class TimecodeFont : public FontHolder
{
public:
    static TimecodeFont& getInstance();

    static juce::Font getBoldFont(float height);

private:
    TimecodeFont() = default;
};

#pragma once

// Process-wide holder of the user-interface font ("Montserrat", style "Medium"). Reference counted
// by initializeUiResources/shutdownUiResources so that several editor windows can share it.

#include "style/FontHolder.h"

// Nothing ever loads a typeface here today; the shared state keeps both holders on the same
// take/give-back rules.
class AppFont : public FontHolder
{
public:
    static AppFont& getInstance();

    static juce::Font getFont(float height);
    static juce::Font getBoldFont(float height);

private:
    AppFont() = default;
};

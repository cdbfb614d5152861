#pragma once

// The small always-on-top window that holds the splash while the main window is built.

#include <juce_gui_basics/juce_gui_basics.h>

class SplashWindow : public juce::DocumentWindow
{
public:
    SplashWindow();
    ~SplashWindow() override;

    void closeButtonPressed() override {}

    static constexpr int splashWidth = 420;
    static constexpr int splashHeight = 230;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SplashWindow)
};

#pragma once

// What the program shows while its main window is being built: the product name, the loading
// text and three dots that take turns to light up.

#include <juce_gui_basics/juce_gui_basics.h>

class SplashComponent : public juce::Component, private juce::Timer
{
public:
    SplashComponent();
    ~SplashComponent() override;

    void paint(juce::Graphics& g) override;

    int getFrame() const noexcept { return frame; }

    static constexpr int timerIntervalMs = 33;
    static constexpr int framesPerDot = 6;

private:
    void timerCallback() override;

    int frame = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SplashComponent)
};

#pragma once

// SliderBox: a rounded number box whose value changes by dragging up and down (whole numbers
// while dragging) or by typing. A vertical bar slider whose bar is not drawn; the value shows in
// its text box.

#include <juce_gui_basics/juce_gui_basics.h>

class SliderBox : public juce::Slider
{
public:
    explicit SliderBox(juce::String helpText);
    ~SliderBox() override;

    double snapValue(double attemptedValue, juce::Slider::DragMode dragMode) override;
    void setEnabled(bool shouldBeEnabled);
};

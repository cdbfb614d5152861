#pragma once

// Dims the whole editor while a load or analysis runs and swallows every click, so nothing below
// can be changed under the worker.

#include <juce_gui_basics/juce_gui_basics.h>

class AnalysisBackdrop : public juce::Component
{
public:
    AnalysisBackdrop();

    void paint(juce::Graphics& g) override;

    // Presses land here and go no further.
    void mouseDown(const juce::MouseEvent&) override {}
    void mouseUp(const juce::MouseEvent&) override {}
    void mouseDrag(const juce::MouseEvent&) override {}
    void mouseDoubleClick(const juce::MouseEvent&) override {}
    void mouseWheelMove(const juce::MouseEvent&, const juce::MouseWheelDetails&) override {}

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(AnalysisBackdrop)
};

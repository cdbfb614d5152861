#pragma once

// The small centred box shown over the backdrop while a load or analysis runs: a fixed title, a
// progress bar and the percentage.

#include <juce_gui_basics/juce_gui_basics.h>

class AnalysisProgressPopup : public juce::Component
{
public:
    AnalysisProgressPopup();

    // Clamped to 0..1; a negative or undefined value shows 0 %.
    void setProgress(double newProgress);
    double getProgress() const noexcept { return progress; }

    // Width in pixels of the bar's fill for the current progress (0 when nothing is drawn).
    float getFillWidth() const;
    juce::String getPercentageText() const;

    void paint(juce::Graphics& g) override;

    static constexpr int popupWidth = 399;
    static constexpr int popupHeight = 98;

private:
    double progress = 0.0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(AnalysisProgressPopup)
};

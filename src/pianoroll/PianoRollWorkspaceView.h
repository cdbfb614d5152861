// The frame the main view puts around its piano roll: the roll in a card, the whole-take overview
// strip sliding in and out below it, and floating zoom controls over the roll's bottom-right
// corner. It owns no editing state: every control changes zoom and scroll through the roll.
// A 33 ms timer keeps the sliders in step, animates the strip and moves the overview's playhead.
#pragma once

#include "pianoroll/OverviewPanel.h"
#include "style/Buttons.h"
#include "ui/widgets/RoundedCard.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

class PianoRollComponent;
class Project;

class PianoRollWorkspaceView : public juce::Component, private juce::Timer
{
public:
    class FloatingZoomSliderLookAndFeel : public juce::LookAndFeel_V4
    {
    public:
        void drawLinearSlider(juce::Graphics& g, int x, int y, int width, int height, float sliderPos, float minSliderPos,
                              float maxSliderPos, juce::Slider::SliderStyle style, juce::Slider& slider) override;
    };

    class FloatingControlBackground : public juce::Component
    {
    public:
        void paint(juce::Graphics& g) override;
    };

    static constexpr int timerPeriodMs = 33;
    static constexpr double animationMs = 220.0;

    explicit PianoRollWorkspaceView(PianoRollComponent& roll);
    ~PianoRollWorkspaceView() override;

    std::function<void()> onAutoZoom;

    void setProject(Project* project);
    void refreshOverview();
    void setShowSegmentsDebug(bool show);
    void updateOverviewVisibility();

    // The millisecond clock of the overview animation; tests replace it to step time by hand.
    void setClock(std::function<juce::uint32()> clock);
    // One 33 ms tick, run by the timer.
    void tick();

    float getOverviewProgress() const { return overviewProgress; }
    bool isOverviewAnimating() const { return overviewAnimating; }
    bool isOverviewShown() const { return showOverview; }
    OverviewPanel& getOverview() { return overview; }
    RoundedCard& getRollCard() { return rollCard; }
    RoundedCard& getOverviewCard() { return overviewCard; }
    juce::Slider& getHorizontalZoomSlider() { return horizontalZoomSlider; }
    juce::Slider& getVerticalZoomSlider() { return verticalZoomSlider; }
    ::Button& getAutoZoomButton() { return autoZoomButton; }
    ::ToggleButton& getOverviewToggle() { return overviewToggle; }

    void paint(juce::Graphics& g) override;
    void resized() override;

private:
    void timerCallback() override { tick(); }
    void animationStep();
    OverviewPanel::ViewState makeViewState() const;

    PianoRollComponent& roll;
    OverviewPanel overview;
    RoundedCard rollCard;
    RoundedCard overviewCard;
    ::Button autoZoomButton { juce::Image() };
    ::ToggleButton overviewToggle;
    bool showOverview = false;
    FloatingZoomSliderLookAndFeel zoomSliderLookAndFeel;
    FloatingControlBackground horizontalSliderBackground;
    FloatingControlBackground verticalSliderBackground;
    juce::Slider horizontalZoomSlider;
    juce::Slider verticalZoomSlider;
    double lastOverviewCursorTime = -1.0;
    float overviewProgress = 0.0f;
    float animationStartProgress = 0.0f;
    juce::uint32 animationStartMs = 0;
    bool overviewAnimating = false;
    std::function<juce::uint32()> clock;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PianoRollWorkspaceView)
};

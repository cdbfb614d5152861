#pragma once

// The main view's content area below the toolbar: the main component in a card and, at the right
// edge, the side-panel column that slides in and out with an eased 220 ms animation.

#include "ui/PanelContainer.h"
#include "ui/widgets/RoundedCard.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <map>

class WorkspaceComponent : public juce::Component, private juce::Timer
{
public:
    // Milliseconds from an arbitrary start; tests drive the slide with their own clock.
    using Clock = std::function<juce::uint32()>;

    WorkspaceComponent();
    ~WorkspaceComponent() override;

    void setClock(Clock newClock);

    void setMainContent(juce::Component* content);
    juce::Component* getMainContent() const noexcept { return mainContent; }

    void addPanel(const juce::String& id, const juce::String& title, juce::Component* content, bool visible);
    void showPanel(const juce::String& id, bool visible);
    bool isPanelVisible(const juce::String& id) const;

    void updatePanelContainerVisibility();
    void startPanelAnimation(bool open);

    // One animation step, as the 33 ms timer runs it.
    void advanceAnimation();

    float getAnimationProgress() const noexcept { return animationProgress; }
    bool isAnimating() const noexcept { return animating; }
    int getSidePanelWidth() const noexcept { return sidePanelWidth; }

    RoundedCard& getMainCard() noexcept { return mainCard; }
    PanelContainer& getPanelContainer() noexcept { return sideContainer; }

    void paint(juce::Graphics& g) override;
    void resized() override;

    std::function<void(const juce::String& id, bool visible)> onPanelVisibilityChanged;
    std::function<void()> onLayoutChanged;

    static constexpr int animationDurationMs = 220;
    static constexpr int animationIntervalMs = 33;

private:
    void timerCallback() override;
    void restartAnimation(bool open);
    void afterLayoutChange();

    Clock clock;
    RoundedCard mainCard;
    PanelContainer sideContainer;
    juce::Component* mainContent = nullptr;
    int sidePanelWidth = 250;
    std::map<juce::String, bool> panelVisibility;

    float animationProgress = 0.0f;
    float animationStartProgress = 0.0f;
    juce::uint32 animationStartTime = 0;
    bool animating = false;
    bool opening = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(WorkspaceComponent)
};

/*
 * Divides its area between the main card and a side column whose visible share follows
 * animationProgress, from 0 (closed) to 1 (open). A visibility request is recorded in
 * panelVisibility and starts a slide; timer ticks move the progress, and resized() turns it into
 * bounds. The map holds what was requested and sideContainer what is on screen, and the two differ
 * while the last panel slides out.
 */
#include "ui/WorkspaceComponent.h"

#include "style/Theme.h"

#include <algorithm>
#include <cmath>

WorkspaceComponent::WorkspaceComponent() : clock([] { return juce::Time::getMillisecondCounter(); })
{
    setOpaque(true);

    mainCard.cornerRadius = 0.0f;
    mainCard.padding = 0;
    mainCard.borderColour = APP_COLOR_BORDER_SUBTLE.withAlpha((juce::uint8) 0x59);
    addAndMakeVisible(mainCard);
    // Added without being shown: the column starts hidden, in line with a progress of 0.
    addChildComponent(sideContainer);
}

WorkspaceComponent::~WorkspaceComponent()
{
    stopTimer();
    mainCard.setContentComponent(nullptr);
}

void WorkspaceComponent::setClock(Clock newClock)
{
    // An empty clock is ignored, because the animation calls `clock` without checking it.
    if (newClock)
        clock = std::move(newClock);
}

void WorkspaceComponent::setMainContent(juce::Component* content)
{
    mainContent = content;
    mainCard.setContentComponent(content);
}

void WorkspaceComponent::addPanel(const juce::String& id, const juce::String& title, juce::Component* content,
                                  bool visible)
{
    if (content != nullptr)
        content->setSize(sidePanelWidth - 40, 520);

    auto panel = std::make_unique<DraggablePanel>(id, title);
    panel->setContentComponent(content);
    sideContainer.addPanel(std::move(panel));

    panelVisibility[id] = visible;

    if (!visible)
        return;

    sideContainer.showPanel(id, true);
    // A panel added as visible opens the column at once, without a slide.
    animationProgress = 1.0f;
    opening = true;
    updatePanelContainerVisibility();

    if (onPanelVisibilityChanged)
        onPanelVisibilityChanged(id, true);
}

void WorkspaceComponent::showPanel(const juce::String& id, bool visible)
{
    panelVisibility[id] = visible;

    // Computed after the map is updated, so it includes this request. With two panels open, hiding
    // one leaves `any` true, so that panel goes at once and the column stays open.
    const bool any = std::any_of(panelVisibility.begin(), panelVisibility.end(),
                                 [](const auto& entry) { return entry.second; });

    // Hiding the last panel keeps it on screen while the column slides out; the end of the slide
    // hides it.
    if (visible || any)
        sideContainer.showPanel(id, visible);

    restartAnimation(any);

    if (onPanelVisibilityChanged)
        onPanelVisibilityChanged(id, visible);
}

bool WorkspaceComponent::isPanelVisible(const juce::String& id) const
{
    // Uses find because operator[] would insert an entry; an unknown id counts as hidden.
    auto found = panelVisibility.find(id);
    return found != panelVisibility.end() && found->second;
}

void WorkspaceComponent::updatePanelContainerVisibility()
{
    const auto& order = sideContainer.getPanelOrder();
    // Asks the container, not the map, so a panel that is still sliding out counts as shown.
    const bool anyShown = std::any_of(order.begin(), order.end(),
                                      [this](const juce::String& id) { return sideContainer.isPanelVisible(id); });
    sideContainer.setVisible(anyShown);
    resized();
}

void WorkspaceComponent::startPanelAnimation(bool open)
{
    restartAnimation(open);
}

void WorkspaceComponent::restartAnimation(bool open)
{
    // Starting from the current progress lets a reversal in mid-slide continue without a jump.
    // Closing at 0.5 runs from 0.5 to 0, again over the full duration.
    animationStartProgress = animationProgress;
    animationStartTime = clock();
    opening = open;
    animating = true;

    // Needed before the first step, or the column would slide in unseen. When closing, it stays
    // visible until the slide ends.
    if (open)
        sideContainer.setVisible(true);

    startTimer(animationIntervalMs);
    afterLayoutChange();
}

void WorkspaceComponent::timerCallback()
{
    advanceAnimation();
}

void WorkspaceComponent::advanceAnimation()
{
    if (!animating)
        return;

    // Unsigned subtraction still gives the right interval when the millisecond counter wraps past
    // its maximum.
    const auto elapsed = (float) (clock() - animationStartTime);
    // A division, not a product with 1/220: at exactly 220 ms the slide must end, not one tick later.
    const float t = juce::jlimit(0.0f, 1.0f, elapsed / (float) animationDurationMs);
    const float target = opening ? 1.0f : 0.0f;
    // Cubic ease-out, fast at first and slow at the end: t = 0.5 gives 1 - 0.125 = 0.875, so an
    // opening from 0 already shows 219 of 250 pixels.
    const float eased = 1.0f - std::pow(1.0f - t, 3.0f);
    animationProgress = animationStartProgress + (target - animationStartProgress) * eased;

    if (t >= 1.0f)
    {
        animationProgress = target;
        animating = false;
        stopTimer();

        if (!opening)
        {
            // Carries out the hiding that showPanel put off for the last panel.
            for (const auto& entry : panelVisibility)
                if (!entry.second)
                    sideContainer.showPanel(entry.first, false);
            sideContainer.setVisible(false);
        }
    }

    afterLayoutChange();
}

void WorkspaceComponent::afterLayoutChange()
{
    // Called directly, because a change of progress leaves this component's own size alone and
    // JUCE would not trigger a layout. The callback comes last and sees the new bounds.
    resized();
    repaint();
    if (onLayoutChanged)
        onLayoutChanged();
}

void WorkspaceComponent::resized()
{
    const int width = getWidth();
    const int height = getHeight();
    const float p = juce::jlimit(0.0f, 1.0f, animationProgress);

    if (p > 0.001f)
    {
        // The column keeps its full width and is pushed past the right edge. At width 1000 and p =
        // 0.5, 125 pixels show: the column starts at 875 and the card is 875 wide.
        const int shown = (int) std::round(p * (float) sidePanelWidth);
        sideContainer.setBounds(width - shown, 0, sidePanelWidth, height);
        // The min keeps the card's width from going negative when the view is narrower than the
        // shown part.
        mainCard.setBounds(0, 0, width - std::min(width, shown), height);
    }
    else
    {
        sideContainer.setBounds(0, 0, 0, 0);
        mainCard.setBounds(0, 0, width, height);
    }
}

void WorkspaceComponent::paint(juce::Graphics& g)
{
    g.fillAll(APP_COLOR_BACKGROUND);
}
